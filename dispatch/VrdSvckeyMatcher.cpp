// VrdSvckeyMatcher: the blade's key text and the expression evaluator.
#include "dispatch/VrdSvckeyMatcher.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/ZmText.h"

namespace {

// The two texts ending in "near: " are completed by setError with a piece of the expression, and
// the two ending in "key: " by setKeyMessage with the key.
constexpr const char* kMsgUnknownEntity = "syntax error, unknown entity near: ";
constexpr const char* kMsgTrailingText = "syntax error, unexpected trailing characters near: ";
constexpr const char* kMsgMissingQuote = "missing close-quote for service key name";
constexpr const char* kMsgMissingKey = "illegal or missing service key";
constexpr const char* kMsgMissingParam = "no blade '@.keyword' parameter specified";
constexpr const char* kMsgEmptyGroup = "empty parenthetical subexpression";
constexpr const char* kMsgTooDeep = "service key expression nested too deeply";
constexpr const char* kMsgRejectsKey = "job rejects service key: ";
constexpr const char* kMsgRequiresKey = "job requires service key: ";
constexpr const char* kMsgBladeRequires = "blade Requires job keys: ";
constexpr const char* kNoKeyNamed = "_@_";

// Characters that may follow a number for it to count as one; anything else makes the
// text a key (so "3d" is a key).
constexpr const char* kNumberFollowers = " */+-<=>!&|,)";

// Upper bound on the quoted text; a shorter remainder is quoted whole, because setError measures
// it with strnlen.
constexpr size_t kQuotedNear = 20;

// The tolerance absorbs rounding left by arithmetic, so "0.1+0.2-0.3" counts as false. Negative
// values count as true.
bool isTrue(double value)
{
    return std::fabs(value) > 1e-6;  // false for not-a-number too
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skipSpace(const char*& cursor)
{
    while (isSpace(*cursor)) ++cursor;
}

// Offset of the comma in front of the first ",key," in text, ignoring letter case.
size_t findFramedKey(const std::string& text, const std::string& key)
{
    // Framing by commas forces whole-key matches: in ",gpu,web1," the key "web1" is found at 4,
    // while "web" is not found. Neighbouring keys share a comma, so the scan moves one character
    // at a time. The returned offset is on the same scale as requiredOffsets.
    const size_t n = key.size();
    if (text.size() < n + 2) return std::string::npos;
    for (size_t i = 0; i + n + 1 < text.size(); ++i) {
        if (text[i] != ',' || text[i + n + 1] != ',') continue;
        if (strncasecmp(text.data() + i + 1, key.data(), n) == 0) return i;
    }
    return std::string::npos;
}

// Keeps the message's storage: a key decision is made for every key of every command tested.
void setKeyMessage(std::string& message, const char* reason, const std::string& key)
{
    message.assign(reason);
    message += key;
    message += ' ';
}

}  // namespace

VrdSvckeyMatcher::VrdSvckeyMatcher(const std::map<std::string, std::string>* params,
                                   const std::string& host, const std::string& addr,
                                   const char* profile, const std::string& providedKeys,
                                   const std::vector<int32_t>& offsets)
    : bladeParams(params),
      requiredOffsets(offsets),
      hostName(host),
      hostAddr(addr),
      profileName(profile != nullptr ? profile : "")
{
    // The provided keys must stay at the front: required offsets were measured in providedKeys and
    // are used unchanged on keyText. With ",gpu,", host "web1", address "addr1" and profile
    // "render" the result is ",gpu,web1,addr1,render,".
    keyText = providedKeys.empty() ? std::string(",") : providedKeys;
    keyText += hostName;
    keyText += ',';
    keyText += hostAddr;
    if (!profileName.empty()) {
        keyText += ',';
        keyText += profileName;
    }
    keyText += ',';
}

VrdSvckeyMatcher::VrdSvckeyMatcher(const ZmHttpParamMap& params, const std::string& host,
                                   const std::string& addr, const char* profile,
                                   const std::string& providedKeys,
                                   const std::vector<int32_t>& offsets)
    : VrdSvckeyMatcher(nullptr, host, addr, profile, providedKeys, offsets)
{
    // Set in the body because a delegating constructor cannot also initialize members. Only the
    // address is kept, so the map has to outlive the matcher.
    requestParams = &params;
}

void VrdSvckeyMatcher::setError(int32_t code, const char* near)
{
    // The first error wins, so whatever the callers meet while the recursion unwinds cannot
    // replace the original cause.
    if (errorCode != 0) return;
    errorCode = code;
    switch (code) {
    case kSvckeyErrUnknownEntity: message = kMsgUnknownEntity; break;
    case kSvckeyErrTrailingText: message = kMsgTrailingText; break;
    case kSvckeyErrMissingQuote: message = kMsgMissingQuote; break;
    case kSvckeyErrMissingKey: message = kMsgMissingKey; break;
    case kSvckeyErrMissingParam: message = kMsgMissingParam; break;
    case kSvckeyErrEmptyGroup: message = kMsgEmptyGroup; break;
    default: message = kMsgTooDeep; break;
    }
    if (near == nullptr) return;
    message.append(near, strnlen(near, kQuotedNear));
    message += "...";
}

int32_t VrdSvckeyMatcher::TestForMatch(const std::string& expression)
{
    auto known = outcomes.find(expression);
    if (known != outcomes.end()) {
        // Callers read the reason and the matched keys from the members, so a cached answer has to
        // restore these along with the result. The lookup is by exact text: "a|b" and "a | b" are
        // separate entries.
        const Outcome& o = known->second;
        matchedKeys = o.matchedKeys;
        requiredSeen = o.requiredSeen;
        message = o.message;
        errorCode = o.errorCode;
        groupDepth = 0;
        return o.result;
    }
    const int32_t result = evaluateExpression(expression);
    // A parameter's value may change between tests; the blade's keys do not.
    if (outcomes.size() < kSvckeyMaxCachedOutcomes && expression.find("@.") == std::string::npos) {
        // Failures and errors are stored as well as matches. This holds because, without
        // parameters, the outcome depends only on the key text and the required offsets, which are
        // fixed at construction.
        outcomes.emplace(expression, Outcome{result, errorCode, message, matchedKeys, requiredSeen});
    }
    return result;
}

int32_t VrdSvckeyMatcher::evaluateExpression(const std::string& expression)
{
    matchedKeys.clear();
    requiredSeen.clear();
    message.clear();
    errorCode = 0;
    groupDepth = 0;

    // A command pinned to this very blade needs no parsing.
    if (requiredOffsets.empty() &&
        (expression == hostName || expression == hostAddr || expression == profileName)) {
        matchedKeys = expression;
        // An empty expression equals an empty profile name, so it must not count as a match here;
        // it goes on to the parser, which reports a missing key (-14). The comparison is
        // case-sensitive, but a name in other letter case can still match through the parser.
        if (!matchedKeys.empty()) return 1;
    }

    const char* cursor = expression.c_str();
    const double value = Evaluate(cursor);
    if (errorCode != 0) {
        matchedKeys.clear();
        return -errorCode;
    }
    if (!isTrue(value)) {
        matchedKeys.clear();
        return 0;
    }
    if (!requiredOffsets.empty()) {
        // Keys are recorded in the order the expression names them, so they are sorted before the
        // comparison. The vectors are compared element by element, which means requiredOffsets has
        // to be ascending and free of duplicates, or no expression could satisfy it.
        std::sort(requiredSeen.begin(), requiredSeen.end());
        if (requiredSeen != requiredOffsets) {
            message = kMsgBladeRequires;
            for (size_t i = 0; i < requiredOffsets.size(); ++i) {
                if (i > 0) message += ',';
                // The offset is that of the comma, so the name starts one later: in ",gpu,web,"
                // offset 4 gives characters 5 to 7, "web".
                const size_t from = static_cast<size_t>(requiredOffsets[i]) + 1;
                if (requiredOffsets[i] < 0 || from > keyText.size()) continue;
                const size_t to = keyText.find(',', from);
                message.append(keyText, from, to == std::string::npos ? std::string::npos : to - from);
            }
            matchedKeys.clear();
            return 0;
        }
    }
    if (matchedKeys.empty()) matchedKeys = kNoKeyNamed;
    return 1;
}

// Serves both the whole expression and each group's copy, and expects the text to be used up. In
// "2 3" the parse stops at "3", which becomes a trailing-text error.
double VrdSvckeyMatcher::Evaluate(const char*& cursor)
{
    const double value = handleBooleanOR(cursor);
    if (errorCode != 0) return value;
    if (*cursor != '\0') setError(kSvckeyErrTrailingText, cursor);
    return value;
}

double VrdSvckeyMatcher::handleBooleanOR(const char*& cursor)
{
    double left = handleBooleanAND(cursor);
    while (errorCode == 0 && *cursor == '|') {
        ++cursor;
        if (*cursor == '|') ++cursor;
        // Moving to the end satisfies the trailing-text check in Evaluate. Inside a group only the
        // group's copy is skipped, so the outer text is still read. Syntax errors in the skipped
        // part go unreported.
        if (isTrue(left)) {
            // Decided: the rest of this text is not read, so its keys are not recorded.
            cursor += strlen(cursor);
            return 1.0;
        }
        const double right = handleBooleanAND(cursor);
        if (errorCode != 0) return 0.0;
        // The left side is known to be false here, so the right side alone decides. The result
        // becomes 1 or 0: "0|5" yields 1, whereas a lone "5" stays 5.
        left = isTrue(right) ? 1.0 : 0.0;
    }
    return left;
}

// Binds tighter than "|", so "a&b|c" reads as "(a&b)|c". The comma is just another spelling of
// "&".
double VrdSvckeyMatcher::handleBooleanAND(const char*& cursor)
{
    double left = handleEqualities(cursor);
    while (errorCode == 0 && (*cursor == '&' || *cursor == ',')) {
        ++cursor;
        if (*cursor == '&') ++cursor;
        // Both sides are evaluated, so keys on the right are recorded even after a false left.
        const double right = handleEqualities(cursor);
        if (errorCode != 0) return 0.0;
        left = (isTrue(left) && isTrue(right)) ? 1.0 : 0.0;
    }
    return left;
}

double VrdSvckeyMatcher::handleEqualities(const char*& cursor)
{
    enum Op { kEq, kNe, kGe, kLe, kGt, kLt };
    double left = handleSums(cursor);
    while (errorCode == 0) {
        Op op;
        const char c0 = cursor[0];
        const bool eqNext = c0 != '\0' && cursor[1] == '=';  // never read past the end
        // Two-character operators are tried first; otherwise ">=" would be taken as ">" with a
        // stray "=" behind it. A single "=" is no operator and ends the loop, leaving it for the
        // trailing-text check.
        if (c0 == '=' && eqNext) op = kEq;
        else if (c0 == '!' && eqNext) op = kNe;
        else if (c0 == '>' && eqNext) op = kGe;
        else if (c0 == '<' && eqNext) op = kLe;
        else if (c0 == '>') op = kGt;
        else if (c0 == '<') op = kLt;
        else break;
        cursor += (op == kGt || op == kLt) ? 1 : 2;
        const double right = handleSums(cursor);
        if (errorCode != 0) return 0.0;
        bool result = false;
        switch (op) {
        // Equality is exact, without the tolerance of isTrue, so "0.1+0.2==0.3" is false.
        // Comparisons chain from the left: "3>2>1" becomes "1>1" and yields 0.
        case kEq: result = left == right; break;
        case kNe: result = left != right; break;
        case kGe: result = left >= right; break;
        case kLe: result = left <= right; break;
        case kGt: result = left > right; break;
        case kLt: result = left < right; break;
        }
        left = result ? 1.0 : 0.0;
    }
    return left;
}

// Works from left to right: "8-3-2" is 3. A minus directly after a key name never gets here, since
// handleKeyMatch takes it as part of the name: "gpu-1" is one key.
double VrdSvckeyMatcher::handleSums(const char*& cursor)
{
    double left = handleMult(cursor);
    while (errorCode == 0 && (*cursor == '+' || *cursor == '-')) {
        const char op = *cursor++;
        const double right = handleMult(cursor);
        if (errorCode != 0) return 0.0;
        left = op == '+' ? left + right : left - right;
    }
    return left;
}

double VrdSvckeyMatcher::handleMult(const char*& cursor)
{
    double left = handleEntity(cursor);
    while (errorCode == 0 && (*cursor == '*' || *cursor == '/')) {
        const char op = *cursor++;
        const double right = handleEntity(cursor);
        if (errorCode != 0) return 0.0;
        // Division by zero raises no error: "1/0" gives infinity, which isTrue accepts, and "0/0"
        // gives not-a-number, which it refuses.
        left = op == '*' ? left * right : left / right;
    }
    return left;
}

double VrdSvckeyMatcher::handleEntity(const char*& cursor)
{
    if (errorCode != 0) return 0.0;
    skipSpace(cursor);
    char prefix = 0;
    if (*cursor == '-' || *cursor == '!') {
        prefix = *cursor++;
        skipSpace(cursor);
    }

    double value = 0.0;
    char* end = nullptr;
    const double number = strtod(cursor, &end);
    // The follower check keeps names that start with digits from being cut: in "1.2.3" strtod
    // stops at the second dot, which is no follower, so the whole text is read as a key.
    if (end != cursor && (*end == '\0' || strchr(kNumberFollowers, *end) != nullptr)) {
        value = number;
        cursor = end;
    } else {
        const char c = *cursor;
        if (c == '(') {
            value = handleSubExpr(cursor);
        } else if (c == '@' && cursor[1] == '.') {
            value = handleDictLookup(cursor);
        } else if (zmIsAsciiAlnum(c) || c == '_' || c == '\'' || c == '"' || c == '\\' || c == '\0') {
            // An end of text or an unquoted backslash is sent here too, so that it is reported as
            // a missing key, not as an unknown entity.
            value = handleKeyMatch(cursor, prefix == '!');
        } else {
            setError(kSvckeyErrUnknownEntity, cursor);
        }
        if (errorCode != 0) return 0.0;
    }

    skipSpace(cursor);
    if (prefix == '-') return -value;
    // The prefix applies to this one operand, before any operator: "!2==1" means "(!2)==1" and
    // yields 0.
    if (prefix == '!') return isTrue(value) ? 0.0 : 1.0;
    return value;
}

double VrdSvckeyMatcher::handleSubExpr(const char*& cursor)
{
    const char* start = cursor + 1;
    const char* close = start;
    // Finds the matching bracket by counting depth: for "((a)|b)&c" the group is "(a)|b" and the
    // outer cursor resumes at "&".
    for (int depth = 1; *close != '\0'; ++close) {
        if (*close == '(') ++depth;
        else if (*close == ')' && --depth == 0) break;
    }
    if (close == start) {
        setError(kSvckeyErrEmptyGroup, nullptr);
        return 0.0;
    }
    // The outermost group sees a depth of 0, so 64 nested groups are evaluated and the 65th is
    // refused.
    if (groupDepth >= kSvckeyMaxGroupDepth) {
        setError(kSvckeyErrTooDeep, nullptr);
        return 0.0;
    }
    // The group is evaluated from its own copy so that its trailing-text check and any
    // error quote stop at its end; a missing ")" lets it run to the end of the text.
    const std::string group(start, static_cast<size_t>(close - start));
    cursor = *close == ')' ? close + 1 : close;
    ++groupDepth;
    const char* inner = group.c_str();
    const double value = Evaluate(inner);
    // Reached after errors too, since they are reported through errorCode and not thrown; the
    // depth therefore stays balanced.
    --groupDepth;
    return value;
}

// An absent parameter or one without a leading number reads as 0 and is no error, so without "mem"
// the test "@.mem>=8" is false but "@.mem<8" is true.
double VrdSvckeyMatcher::handleDictLookup(const char*& cursor)
{
    cursor += 2;  // "@."
    const char* start = cursor;
    while (zmIsAsciiAlnum(*cursor) || *cursor == '_') ++cursor;
    if (cursor == start) {
        setError(kSvckeyErrMissingParam, nullptr);
        return 0.0;
    }
    const std::string_view name(start, static_cast<size_t>(cursor - start));
    if (requestParams != nullptr) {
        auto it = requestParams->find(name);
        return it != requestParams->end() ? strtod(it->second.c_str(), nullptr) : 0.0;
    }
    if (bladeParams == nullptr) return 0.0;
    auto it = bladeParams->find(std::string(name));
    if (it == bladeParams->end()) return 0.0;
    return strtod(it->second.c_str(), nullptr);
}

// Returns 1 when the blade has the key and 0 when not, even for a negated key; handleEntity does
// the inversion. The negated flag only changes which message is set and keeps the key from being
// recorded as matched.
double VrdSvckeyMatcher::handleKeyMatch(const char*& cursor, bool negated)
{
    char quote = 0;
    if (*cursor == '\'' || *cursor == '"') quote = *cursor++;

    std::string key;
    bool wildcard = false;
    for (;;) {
        const char c = *cursor;
        if (c == '\0') {
            if (quote != 0) {
                setError(kSvckeyErrMissingQuote, nullptr);
                return 0.0;
            }
            break;
        }
        if (zmIsAsciiAlnum(c) || c == '-' || c == '.' || c == '_') {
            key += c;
        } else if (isSpace(c)) {
            // blanks inside a key name are dropped
        } else if (quote != 0 && (c == '*' || c == '?')) {
            // Wildcards need quotes because an unquoted "*" ends the name and is left for
            // handleMult as multiplication.
            key += c;
            wildcard = true;
        } else if (quote == 0) {
            // The cursor stays on the character that ended the name, since it may be the operator
            // a caller is waiting for.
            break;
        } else if (c == quote) {
            ++cursor;
            break;
        } else {
            setError(kSvckeyErrMissingQuote, nullptr);
            return 0.0;
        }
        ++cursor;
    }
    if (key.empty()) {
        setError(kSvckeyErrMissingKey, nullptr);
        return 0.0;
    }

    if (wildcard) {
        // Filled once, as the key text does not change after construction.
        if (keySet.empty()) zmTokenize(keyText, keySet, ",", kZmTokenTrim, '\'', '\\');
        for (const std::string& candidate : keySet) {
            if (ZmStrMatch(candidate.c_str(), key.c_str())) {
                // The pattern is replaced by the first key that fits, so the lookup below and
                // matchedKeys work with a real name. Just that one key is recorded, even if
                // several fit. If none fits, the pattern itself appears in the message.
                key = candidate;
                break;
            }
        }
    }

    const size_t at = findFramedKey(keyText, key);
    if (at == std::string::npos) {
        // A missing key satisfies a negation, so there is no reason to report in that case.
        if (!negated) setKeyMessage(message, kMsgRequiresKey, key);
        return 0.0;
    }
    if (negated) {
        setKeyMessage(message, kMsgRejectsKey, key);
        return 1.0;
    }
    matchedKeys += key;
    matchedKeys += ' ';
    const int32_t offset = static_cast<int32_t>(at);
    // A required key is noted once, however often it is named: for "gpu&gpu" a second entry would
    // make the final comparison with requiredOffsets fail.
    if (std::find(requiredOffsets.begin(), requiredOffsets.end(), offset) != requiredOffsets.end() &&
        std::find(requiredSeen.begin(), requiredSeen.end(), offset) == requiredSeen.end()) {
        requiredSeen.push_back(offset);
    }
    return 1.0;
}
