// ZmJson: the reader (ZmJsonParseBuf, zmExtractJsonString) and the "@merge(" directive.
#include "foundation/ZmJson.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/ZmFiles.h"

namespace {

// A file that merges itself, directly or through others, stops here.
constexpr int kMaxMergeDepth = 16;
// A longer variable name is cut to this length before the lookup, not refused.
constexpr size_t kMaxEnvNameLength = 63;
// Deeper trees would overflow the thread's stack in the recursive destructors and
// writers; a bracket past this depth is refused as unexpected.
constexpr size_t kMaxStackDepth = 1024;

// The bits for a text parsed on the parser's own stack: nothing but "{" may come first.
constexpr unsigned kStateStartOwn = kZmJsonAllowOpenDict;                               // 0x1
constexpr unsigned kStateStartCallersDict = kZmJsonAllowOpenDict | kZmJsonOpensCallersDict;  // 0x81
// Open dictionary, open list, number, string, true, false and null. The key bit is absent, so a
// quote met in this state starts a value.
constexpr unsigned kStateAnyValue = 0x735;
// Set after "[" and after a comma alike, which is why both [] and [1,] are accepted.
constexpr unsigned kStateListNext = 0x73d;  // any value or "]"
// Set after "{" and after a comma alike, so {} and {"a":1,} both pass; a quote met here starts a
// key.
constexpr unsigned kStateDictNext = kZmJsonAllowKey | kZmJsonAllowCloseDict;  // 0x42
constexpr unsigned kStateDictEnd = kZmJsonAllowCloseDict;                      // 0x2
constexpr unsigned kStateListEnd = kZmJsonAllowCloseList;                      // 0x8

const char kEndOfInput[] = "end of input";
const char kObjWithoutKey[] = "obj without key in dict";
const char kKeyValInList[] = "key+val in list";
const char kEndOfScope[] = "end of enclosing scope";
// failCoded recognises this text by its address, so callers must pass this array itself and not a
// copy of its characters.
const char kMergeFailed[] = "@merge failed";
const char kInvalidMergeName[] = "invalid @merge(filename_string)";
const char kInvalidMergeList[] = "invalid @merge(filename, list)";
const char kMergeTooDeep[] = "@merge nested too deeply";

// Per-byte tables: blanks (isspace in the C locale) and the state bit a token's first
// byte needs.
struct CharTables {
    // The NUL is not marked as blank, so loops that skip blanks stop at the end of the text
    // without a length check.
    bool blank[256];
    // Zero for a byte that can start no token; step then refuses it whatever the state is.
    unsigned token[256];
    CharTables()
    {
        memset(blank, 0, sizeof blank);
        memset(token, 0, sizeof token);
        for (const char* b = " \t\n\v\f\r"; *b; ++b) blank[static_cast<unsigned char>(*b)] = true;
        const auto mark = [this](const char* bytes, unsigned bit) {
            for (const char* b = bytes; *b; ++b) token[static_cast<unsigned char>(*b)] = bit;
        };
        mark("{", kZmJsonAllowOpenDict);
        mark("}", kZmJsonAllowCloseDict);
        mark("[", kZmJsonAllowOpenList);
        mark("]", kZmJsonAllowCloseList);
        mark("0123456789-.", kZmJsonAllowNumber);
        // A quote carries both bits. The state holds the string bit or the key bit, not both, and
        // that decides how step reads the text.
        mark("\"'", kZmJsonAllowString | kZmJsonAllowKey);
        mark("tT", kZmJsonAllowTrue);
        mark("fF", kZmJsonAllowFalse);
        mark("nN", kZmJsonAllowNull);
    }
};
const CharTables kTables;

// Powers of ten up to 1e22 are exact as doubles, so dividing an exact mantissa by one of them
// rounds a single time.
const double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// What nested "@merge(" parses inherit from the parse that met the directive.
struct ParseContext {
    // 0 for the outermost parse and one more for each level of merged files; mergeFiles refuses to
    // go on at kMaxMergeDepth.
    int mergeDepth = 0;
    bool directives = false;
};

// Declared ahead because the calls form a circle: mergeFiles parses a file, the parser meets a
// directive, and applyDirective calls mergeFiles again.
ZmJsonThing* mergeFiles(const char* args, std::vector<ZmJsonThing*>& stack, unsigned* state,
                        const std::string* baseDir, std::string& detail, const ParseContext& ctx);

// Reads the quoted text at p (opening character at p) into out. Returns 0 with p on the
// closing character, -1 at the end of the input.
inline int extractString(const char*& p, std::string& out)
{
    // The opening character must not be NUL, since the scan starts one byte after it. Parentheses
    // do not nest: the first unescaped ")" closes.
    const char open = *p;
    const char close = open == '(' ? ')' : open;
    const char* q = p + 1;
    const char* run = q;
    // Common case: no escapes, one assignment.
    while (*q && *q != close && *q != '\\') ++q;
    if (*q == close) {
        out.assign(run, q - run);
        p = q;
        return 0;
    }
    // The scan stopped at a backslash or at the NUL. The plain part so far is stored, and the loop
    // below handles one escape or one plain run per turn.
    out.assign(run, q - run);
    for (;;) {
        char c = *q;
        if (!c) {
            p = q;
            return -1;
        }
        if (c == close) {
            p = q;
            return 0;
        }
        if (c != '\\') {
            run = q;
            while (*q && *q != close && *q != '\\') ++q;
            out.append(run, q - run);
            continue;
        }
        // A backslash right before the NUL counts as unterminated; taking two bytes here would
        // carry the cursor past the end of the text.
        char e = q[1];
        if (!e) {
            p = q + 1;
            return -1;
        }
        q += 2;
        switch (e) {
        case 'b': out += '\b'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'f': out += '\f'; break;
        case 'u':
            // Kept undecoded: the marker, then the four characters as they come.
            out += '\xFF';
            out += 'u';
            break;
        // A quote, a backslash, a slash or an unknown letter stands for itself: \q gives q.
        default: out += e; break;
        }
    }
}

// A stack machine. Open containers lie on m_stack, and a key waits there as a string value above
// its dictionary: after {"a":[1 the stack holds the dictionary, the key and the list. m_state says
// which tokens may come next; step consumes one token, and complete links a finished value to what
// lies below it. Values on the stack are not linked to each other yet, so each has to be deleted
// separately on failure.
class Parser {
public:
    // The text, the base directory, the stack and ctx are held by pointer or reference and must
    // outlive the parser.
    Parser(const char* text, const char* sourceName, const std::string* baseDir,
           std::vector<ZmJsonThing*>& stack, bool ownStack, bool nested, const ParseContext& ctx)
        : m_p(text), m_sourceName(sourceName), m_baseDir(baseDir), m_stack(stack),
          m_ownStack(ownStack), m_ctx(ctx), m_entry(stack.size())
    {
        if (ownStack) {
            m_state = kStateStartOwn;
        } else if (!stack.empty() && stack.back()->m_kind == kZmJsonKindDict) {
            // The outermost "{" will open the dictionary on top of the stack, so a text that
            // starts with anything else is refused.
            m_state = kStateStartCallersDict;
        } else {
            m_state = kStateAnyValue;
        }
        // A nested parse never completes or continues a container of the parse that met
        // the directive; only a dictionary it was asked to open is its own to fill.
        if (nested) {
            // Example with two entries on the stack at entry. If the top one is a dictionary to
            // fill, m_floor is 2 and m_ownedFrom is 1: its commas are handled here, but its "}"
            // does not pop it. Otherwise both are 2, and storing a value into a container already
            // there ends this parse's part. Without nesting both stay 0.
            m_floor = m_entry;
            m_ownedFrom = m_state == kStateStartCallersDict ? m_entry - 1 : m_entry;
        }
    }

    // The spare key is in no container and not on the stack, so nothing else would delete it.
    ~Parser() { delete m_spareKey; }

    ZmJsonThing* Run(std::string& errorText, unsigned* stateOut);

private:
    bool step();
    bool complete(ZmJsonThing* value, bool valueIsCallers);
    bool applyDirective(ZmJsonThing*& value);
    void afterMember(size_t containerIndex, bool inDict);
    void skipBlanks();
    bool parseNumber();
    ZmJsonString* newKey();
    void dropKey(ZmJsonString* key);

    void failUnexpected(unsigned char c);
    void failCoded(const char* what, const std::string& detail = std::string());
    void fail(const char* first, const char* second, char quote, const char* middle,
              const std::string& detail);

    const char* m_p;
    int m_line = 1;
    const char* m_sourceName;
    const std::string* m_baseDir;
    std::vector<ZmJsonThing*>& m_stack;
    bool m_ownStack;
    const ParseContext& m_ctx;
    size_t m_entry;          // stack depth at entry: values above it are this parse's
    size_t m_floor = 0;      // containers below this index are never completed here
    size_t m_ownedFrom = 0;  // containers below this index end this parse's part
    // 0 means that nothing but blanks and comments may follow.
    unsigned m_state;
    ZmJsonThing* m_result = nullptr;
    // Set when the result is a container the caller supplied; Run then leaves it alive if the rest
    // of the text fails.
    bool m_resultIsCallers = false;
    ZmJsonString* m_spareKey = nullptr;  // key holder kept for the next key

    bool m_failed = false;
    // Collected here and copied to the caller's errorText at the end, because that string may be
    // the one that holds the text being parsed.
    std::string m_message;
};

inline void Parser::skipBlanks()
{
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*m_p);
        if (kTables.blank[c]) {
            if (c == '\n') ++m_line;
            ++m_p;
            continue;
        }
        // A lone "/" is left where it is, and step refuses it, since no token starts with it.
        if (c == '#' || (c == '/' && m_p[1] == '/')) {
            while (*m_p && *m_p != '\n') ++m_p;
            // At the end of the input the cursor stays on the NUL, where Run stops.
            if (*m_p) {
                ++m_line;
                ++m_p;
            }
            continue;
        }
        return;
    }
}

// The caller gets an empty key and must push it or hand it to dropKey.
inline ZmJsonString* Parser::newKey()
{
    ZmJsonString* key = m_spareKey;
    if (key) {
        m_spareKey = nullptr;
        return key;
    }
    return new ZmJsonString;
}

// Takes ownership of the key. One holder is kept for reuse, so a text with many keys does not
// allocate and free one for each member. Clearing matters because the text may have been moved
// into the map or, for a duplicate key, left in place.
inline void Parser::dropKey(ZmJsonString* key)
{
    if (!m_spareKey) {
        key->m_text.clear();
        m_spareKey = key;
        return;
    }
    delete key;
}

// Printable ASCII is shown as it is, the listed control bytes as their escape, and other bytes as
// \?.
void Parser::failUnexpected(unsigned char c)
{
    char shown[3] = {0, 0, 0};
    if (c >= 0x20 && c < 0x80) {
        shown[0] = static_cast<char>(c);
    } else {
        shown[0] = '\\';
        switch (c) {
        case '\b': shown[1] = 'b'; break;
        case '\t': shown[1] = 't'; break;
        case '\n': shown[1] = 'n'; break;
        case '\r': shown[1] = 'r'; break;
        default: shown[1] = '?'; break;
        }
    }
    // An unexpected single quote is shown between double quotes so that it stays readable.
    const char quote = c == '\'' ? '"' : '\'';
    fail("unexpected", " ", quote, shown, std::string());
}

void Parser::failCoded(const char* what, const std::string& detail)
{
    // The blank passed as the quote separates the words: "unexpected" and "end of input" join into
    // "unexpected end of input". A failed merge drops the first word, as its text is already a
    // full statement.
    fail(what == kMergeFailed ? "" : "unexpected", "", ' ', what, detail);
}

// The message after "JSON parse error: ", with the line where the parse stopped.
void Parser::fail(const char* first, const char* second, char quote, const char* middle,
                  const std::string& detail)
{
    // This records the failure but does not unwind anything; callers must return false so that Run
    // stops and cleans up.
    m_failed = true;
    m_message = first;
    m_message += second;
    m_message += quote;
    m_message += middle;
    m_message += quote;
    m_message += " (line ";
    m_message += std::to_string(m_line);
    if (m_sourceName) {
        m_message += ' ';
        m_message += m_sourceName;
    }
    m_message += ')';
    if (!detail.empty()) {
        m_message += " -- ";
        m_message += detail;
    }
}

// After a member was stored: a "," lets another one follow, else the container must end.
inline void Parser::afterMember(size_t containerIndex, bool inDict)
{
    // Example: a merged file's value was stored in the enclosing list at index 1 while m_ownedFrom
    // is 2. The comma after the directive stands in the enclosing text, so this parse must not
    // look for one in its own.
    if (containerIndex < m_ownedFrom) {
        m_state = 0;  // the enclosing parse goes on from here
        return;
    }
    skipBlanks();
    if (*m_p == ',') {
        ++m_p;
        m_state = inDict ? kStateDictNext : kStateListNext;
    } else {
        // Without a comma only the matching bracket is allowed, so [1 2] fails at the 2.
        m_state = inDict ? kStateDictEnd : kStateListEnd;
    }
}

bool Parser::applyDirective(ZmJsonThing*& value)
{
    // The value must be a string that this parse owns and that is not on the stack. "@env("
    // rewrites its text in place, "@merge(" deletes it and puts the merged result, possibly null,
    // in its place, and other texts pass unchanged.
    ZmJsonString* s = static_cast<ZmJsonString*>(value);
    const std::string& text = s->m_text;
    if (text.compare(0, 5, "@env(") == 0) {
        size_t end = text.find(')', 5);
        // A missing ")" makes the rest of the text the name; anything after a ")" is ignored.
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(5, std::min(end - 5, kMaxEnvNameLength));
        const char* env = name.empty() ? nullptr : getenv(name.c_str());
        // An unset variable or an empty name gives an empty string. The new text is not looked at
        // again for directives.
        s->m_text = env ? env : "";
        return true;
    }
    if (text.compare(0, 7, "@merge(") != 0) return true;
    std::string detail;
    unsigned nestedState = 0;
    // Skipping 6 bytes leaves the pointer on the "(". It points into the text of s, so s may be
    // deleted only after the merge has returned.
    ZmJsonThing* merged = mergeFiles(text.c_str() + 6, m_stack, &nestedState, m_baseDir, detail, m_ctx);
    delete s;
    value = merged;
    // Null with an empty detail is a success: the files stored their values themselves or held
    // nothing.
    if (!merged && !detail.empty()) {
        failCoded(kMergeFailed, detail);
        return false;
    }
    return true;
}

// A value is complete: store it in the container below it, or make it the result.
bool Parser::complete(ZmJsonThing* value, bool valueIsCallers)
{
    // Keys do not pass through here, so a key that looks like a directive is kept literally.
    if (m_ctx.directives && value->m_kind == kZmJsonKindString && !valueIsCallers) {
        const std::string& t = static_cast<ZmJsonString*>(value)->m_text;
        if (t.size() >= 5 && t[0] == '@' && !applyDirective(value)) return false;
        if (!value) {
            // The directive attached its files itself (or they held nothing): drop the
            // pending key and go on as after a stored member.
            if (!m_stack.empty() && m_stack.back()->m_kind == kZmJsonKindString) {
                // A key still on top means that no file stored a value under it, for instance
                // because they held only comments. Left there, it would be taken for the key of a
                // later value.
                dropKey(static_cast<ZmJsonString*>(m_stack.back()));
                m_stack.pop_back();
            }
            if (m_stack.empty()) {
                m_state = 0;
                return true;
            }
            int kind = m_stack.back()->m_kind;
            if (kind == kZmJsonKindDict || kind == kZmJsonKindList)
                afterMember(m_stack.size() - 1, kind == kZmJsonKindDict);
            else
                m_state = 0;
            return true;
        }
    }

    // For {"a":1 the first turn lifts the key "a" off the stack, and the second finds the
    // dictionary and stores 1 under it. The value is owned here until a container or m_result
    // takes it, so the failing paths delete it unless it is the caller's.
    ZmJsonString* key = nullptr;
    for (;;) {
        // Nothing is left to hold the value, so it is the result, and state 0 refuses further
        // tokens.
        if (m_stack.empty()) {
            if (key) dropKey(key);
            if (m_ownStack && value->m_kind != kZmJsonKindDict) {
                delete value;
                failCoded(kEndOfScope);
                return false;
            }
            m_result = value;
            m_resultIsCallers = valueIsCallers;
            m_state = 0;
            return true;
        }
        ZmJsonThing* top = m_stack.back();
        const size_t topIndex = m_stack.size() - 1;
        switch (top->m_kind) {
        case kZmJsonKindString:
            if (key) dropKey(key);
            key = static_cast<ZmJsonString*>(top);
            m_stack.pop_back();
            continue;
        case kZmJsonKindDict: {
            // The dictionary lies directly below the value with no key between them, so there is
            // nothing to store it under.
            if (!key) {
                if (!valueIsCallers) delete value;
                failCoded(kObjWithoutKey);
                return false;
            }
            auto& members = static_cast<ZmJsonDict*>(top)->m_dict;
            // Records written by this system come with their keys in order: a key past the
            // last one goes to the end without a search.
            if (members.empty() || members.key_comp()(members.rbegin()->first, key->m_text)) {
                // With the end as hint, a key known to sort last is inserted in amortised constant
                // time.
                members.emplace_hint(members.end(), std::move(key->m_text), value);
            } else {
                // The last value wins: {"a":1,"a":2} keeps 2, and members laid over a caller's
                // dictionary replace those already there. try_emplace leaves an existing entry
                // alone, and the map holds plain pointers, so the old value must be deleted by
                // hand.
                auto [it, added] = members.try_emplace(std::move(key->m_text), value);
                if (!added) {
                    delete it->second;
                    it->second = value;
                }
            }
            dropKey(key);
            afterMember(topIndex, true);
            return true;
        }
        case kZmJsonKindList:
            if (key) {
                dropKey(key);
                if (!valueIsCallers) delete value;
                failCoded(kKeyValInList);
                return false;
            }
        {
            auto& elements = static_cast<ZmJsonList*>(top)->m_list;
            // Most lists are short: one allocation instead of growing 1, 2, 4.
            if (elements.capacity() == 0) elements.reserve(4);
            // The list owns the value from here on.
            elements.push_back(value);
        }
            afterMember(topIndex, false);
            return true;
        // A number on the caller's stack cannot hold a value.
        default:
            if (key) dropKey(key);
            if (!valueIsCallers) delete value;
            failCoded(kEndOfScope);
            return false;
        }
    }
}

inline bool Parser::parseNumber()
{
    const char* s = m_p;
    const char* q = s;
    bool negative = *q == '-';
    if (negative) ++q;
    // Plain decimals of up to 2^53 with at most 22 decimals convert exactly with one
    // division, giving what strtod gives; everything else goes to strtod.
    uint64_t mantissa = 0;
    // Leading zeros count too. At most 19 digits are taken, so the mantissa stays below 10^19 and
    // cannot overflow 64 bits.
    int digits = 0;
    int decimals = 0;
    // The unsigned subtraction turns bytes below '0' into large values, so one comparison checks
    // both ends of the range and also stops at the NUL.
    while (static_cast<unsigned>(*q - '0') < 10 && digits < 19) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
        ++digits;
        ++q;
    }
    if (*q == '.' && digits < 19) {
        ++q;
        // For -12.50 the mantissa becomes 1250 with 2 decimals, and the result is 1250 / 100 =
        // 12.5, negated at the end.
        while (static_cast<unsigned>(*q - '0') < 10 && digits < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
            ++digits;
            ++decimals;
            ++q;
        }
    }
    double value;
    char c = *q;
    // The byte after the digits must not continue the number. A twentieth digit, an exponent or
    // the x of a hexadecimal prefix sends the whole text to strtod, which starts again at the
    // sign.
    bool fast = digits > 0 && mantissa <= (uint64_t(1) << 53) && decimals <= 22 &&
                static_cast<unsigned>(c - '0') >= 10 && c != '.' && c != 'e' && c != 'E' &&
                c != 'x' && c != 'X' && c != 'p' && c != 'P';
    if (fast) {
        value = static_cast<double>(mantissa);
        if (decimals) value /= kPowersOfTen[decimals];
        if (negative) value = -value;
    } else {
        char* end = nullptr;
        value = strtod(s, &end);
        // Nothing was converted, as for a lone "-" or ".".
        if (end == s) {
            failUnexpected(static_cast<unsigned char>(*s));
            return false;
        }
        q = end;
    }
    // The cursor must move first, because complete looks for the comma after the number.
    m_p = q;
    return complete(new ZmJsonNumber(value), false);
}

// One token. Returns false when the parse failed.
bool Parser::step()
{
    const unsigned char c = static_cast<unsigned char>(*m_p);
    const unsigned need = kTables.token[c];
    // Run does not call this at the NUL, so c is a real byte. In state 0 this refuses whatever
    // follows a finished value.
    if (!(m_state & need)) {
        failUnexpected(c);
        return false;
    }
    // Pending keys count as well: each dictionary nested under a key adds two entries, so such
    // nesting stops at about 512 levels. Merged files share the stack and therefore the limit.
    if ((c == '{' || c == '[') && m_stack.size() >= kMaxStackDepth) {
        failUnexpected(c);
        return false;
    }
    switch (c) {
    case '{':
        ++m_p;
        // A caller's dictionary is on the stack already. The next assignment drops the bit, so
        // inner "{" tokens create dictionaries as usual.
        if (!(m_state & kZmJsonOpensCallersDict)) m_stack.push_back(new ZmJsonDict);
        m_state = kStateDictNext;
        return true;
    case '[':
        ++m_p;
        m_stack.push_back(new ZmJsonList);
        m_state = kStateListNext;
        return true;
    case '}':
    case ']': {
        const int kind = c == '}' ? kZmJsonKindDict : kZmJsonKindList;
        if (m_stack.empty() || m_stack.back()->m_kind != kind) {
            failUnexpected(c);
            return false;
        }
        ++m_p;
        const size_t index = m_stack.size() - 1;
        if (index < m_floor) {
            m_state = 0;  // the caller's dictionary this nested parse filled stays open
            return true;
        }
        ZmJsonThing* done = m_stack.back();
        // Popped first, so that complete sees the key or container below it. An index below
        // m_entry marks a container the caller supplied, which must not be deleted on failure.
        m_stack.pop_back();
        return complete(done, index < m_entry);
    }
    case '"':
    case '\'':
        if (m_state & kZmJsonAllowKey) {
            ZmJsonString* key = newKey();
            // Pushed before its text is read, so that Run's cleanup deletes it if the text is
            // unterminated or no ":" follows.
            m_stack.push_back(key);
            if (extractString(m_p, key->m_text) != 0) {
                failCoded(kEndOfInput);
                return false;
            }
            ++m_p;
            skipBlanks();
            if (*m_p != ':') {
                if (*m_p)
                    failUnexpected(static_cast<unsigned char>(*m_p));
                else
                    failCoded(kEndOfInput);
                return false;
            }
            ++m_p;
            m_state = kStateAnyValue;
            return true;
        } else {
            ZmJsonString* value = new ZmJsonString;
            if (extractString(m_p, value->m_text) != 0) {
                // Unlike a key, this value is not on the stack, so the cleanup in Run would not
                // reach it.
                delete value;
                failCoded(kEndOfInput);
                return false;
            }
            ++m_p;
            return complete(value, false);
        }
    case 't':
    case 'T':
        // Two spellings are accepted; TRUE is refused at its first letter. strncmp stops at the
        // NUL, so a text that ends early is not read past its end.
        if (strncmp(m_p, "true", 4) != 0 && strncmp(m_p, "True", 4) != 0) break;
        m_p += 4;
        return complete(new ZmJsonNumber(1), false);
    case 'f':
    case 'F':
        if (strncmp(m_p, "false", 5) != 0 && strncmp(m_p, "False", 5) != 0) break;
        m_p += 5;
        return complete(new ZmJsonNumber(0), false);
    case 'n':
    case 'N':
        if (strncmp(m_p, "null", 4) != 0 && strncmp(m_p, "None", 4) != 0) break;
        m_p += 4;
        // null has no kind of its own and cannot be told from "" in the tree.
        return complete(new ZmJsonString, false);
    default:
        return parseNumber();
    }
    failUnexpected(c);
    return false;
}

ZmJsonThing* Parser::Run(std::string& errorText, unsigned* stateOut)
{
    for (;;) {
        skipBlanks();
        if (!*m_p) break;
        if (!step()) break;
    }
    // Values this parse opened and never closed would be left on a caller's stack, in
    // the middle of an enclosing parse's containers: the input ended too early.
    if (!m_failed && m_stack.size() > m_entry) failCoded(kEndOfInput);

    // Written on failure too, with the state in which the parse stopped.
    if (stateOut) *stateOut = m_state;
    if (m_failed) {
        // Values this parse made go; what the caller put on the stack stays theirs.
        while (m_stack.size() > m_entry) {
            // What lies on the stack is not yet linked together, so deleting each entry frees
            // nothing twice.
            delete m_stack.back();
            m_stack.pop_back();
        }
        // Reached when a complete value is followed by something else, as in {} x.
        if (m_result && !m_resultIsCallers) delete m_result;
        errorText = "JSON parse error: " + m_message;
        return nullptr;
    }
    errorText.clear();
    if (m_ownStack && m_result && m_result->m_kind != kZmJsonKindDict) {
        delete m_result;
        return nullptr;
    }
    // Also null when the value was stored in a container on the caller's stack.
    return m_result;
}

ZmJsonThing* parseWith(const char* text, std::string& errorText, const char* sourceName,
                       const std::string* baseDir, std::vector<ZmJsonThing*>* stack, unsigned* state,
                       const ParseContext& ctx, bool nested)
{
    std::vector<ZmJsonThing*> ownStack;
    if (!stack) ownStack.reserve(32);
    // A null text is read as an empty one, which gives null without an error.
    Parser parser(text ? text : "", sourceName, baseDir, stack ? *stack : ownStack, stack == nullptr,
                  nested, ctx);
    return parser.Run(errorText, state);
}

// Splits a "@merge(" argument into file names.
bool mergeFileNames(const char* args, std::vector<std::string>& names, std::string& detail)
{
    std::string arg;
    const char* cursor = args;
    // The argument runs to the first unescaped ")", so a file name containing one needs a
    // backslash before it.
    if (*cursor != '(' || extractString(cursor, arg) != 0) {
        detail = kInvalidMergeName;
        return false;
    }
    const char* a = arg.c_str();
    while (kTables.blank[static_cast<unsigned char>(*a)]) ++a;
    if (*a != '"' && *a != '\'') {
        if (!*a) {
            detail = kInvalidMergeName;
            return false;
        }
        // Without quotes the rest of the argument is a single name, commas and trailing blanks
        // included: (a.json, b.json) names one file.
        names.emplace_back(a);
        return true;
    }
    for (;;) {
        std::string name;
        // Empty names are refused, and mergeFiles relies on that when it looks at a name's first
        // character.
        if (extractString(a, name) != 0 || name.empty()) {
            detail = kInvalidMergeName;
            return false;
        }
        names.push_back(std::move(name));
        ++a;
        while (kTables.blank[static_cast<unsigned char>(*a)]) ++a;
        if (*a != ',') return true;
        ++a;
        while (kTables.blank[static_cast<unsigned char>(*a)]) ++a;
        // A comma must be followed by another quoted name; the trailing comma that lists allow is
        // an error here.
        if (*a != '"' && *a != '\'') {
            detail = kInvalidMergeList;
            return false;
        }
    }
}

// Adds one value a merged file gave back to what the directive returns.
void gatherMerged(ZmJsonThing*& gathering, ZmJsonThing* value)
{
    // Takes ownership of value. The first one is returned as it is, further ones turn the result
    // into a list, and lists are joined flat: 1, then [2,3], then 4 gives [1,2,3,4].
    if (!gathering) {
        gathering = value;
        return;
    }
    if (gathering->m_kind != kZmJsonKindList) {
        ZmJsonList* wrap = new ZmJsonList;
        wrap->m_list.push_back(gathering);
        gathering = wrap;
    }
    auto& into = static_cast<ZmJsonList*>(gathering)->m_list;
    if (value->m_kind != kZmJsonKindList) {
        into.push_back(value);
        return;
    }
    ZmJsonList* list = static_cast<ZmJsonList*>(value);
    into.insert(into.end(), list->m_list.begin(), list->m_list.end());
    // Emptied before the delete, because a list deletes its elements and these now belong to the
    // other list.
    list->m_list.clear();
    delete list;
}

ZmJsonThing* mergeFiles(const char* args, std::vector<ZmJsonThing*>& stack, unsigned* state,
                        const std::string* baseDir, std::string& detail, const ParseContext& ctx)
{
    detail.clear();
    // The outermost parse has depth 0, so files at depths 1 to 16 are read, and a directive inside
    // one at depth 16 fails.
    if (ctx.mergeDepth >= kMaxMergeDepth) {
        detail = kMergeTooDeep;
        return nullptr;
    }
    std::vector<std::string> names;
    if (!mergeFileNames(args, names, detail)) return nullptr;

    ParseContext nestedCtx = ctx;
    nestedCtx.mergeDepth = ctx.mergeDepth + 1;
    ZmJsonThing* gathering = nullptr;
    // Files are handled in the order named, so where several fill the same dictionary, later ones
    // replace members of earlier ones.
    for (const std::string& name : names) {
        std::string path;
        // Merged files pass the same baseDir on, so a relative name inside one resolves there and
        // not beside the file that names it.
        if (baseDir && !baseDir->empty() && name[0] != '/')
            path = *baseDir + "/" + name;
        else
            path = name;
        std::string text;
        if (ZmReadFile(path, nullptr, text, true, LONG_MIN, nullptr) != 0) {
            detail = text;
            // What was gathered so far is attached to nothing and would leak. Values that earlier
            // files stored in containers on the stack stay with those containers.
            delete gathering;
            return nullptr;
        }
        ZmJsonThing* value =
            parseWith(text.c_str(), detail, name.c_str(), baseDir, &stack, state, nestedCtx, true);
        // A null value is no sign of failure here, since a file may attach its value itself; a
        // non-empty detail is.
        if (!detail.empty()) {
            delete gathering;
            return nullptr;
        }
        if (value) gatherMerged(gathering, value);
    }
    return gathering;
}

}  // namespace

ZmJsonThing* ZmJsonParseBuf(const char* text, std::string& errorText, const char* sourceName,
                            const std::string* baseDir, std::vector<ZmJsonThing*>* stack,
                            unsigned int* state, unsigned int options)
{
    ParseContext ctx;
    ctx.directives = (options & kZmJsonConfigFile) != 0;
    // Passing false for nested lets this parse complete containers that were on the caller's stack
    // before it began.
    return parseWith(text, errorText, sourceName, baseDir, stack, state, ctx, false);
}

int zmExtractJsonString(const char*& cursor, std::string& out)
{
    // Starting at a NUL would make the scan begin past the end of the text. out is left as it was
    // in this case.
    if (!cursor || !*cursor) return -1;
    return extractString(cursor, out);
}

ZmJsonThing* zmJsonMergeFiles(const char* args, std::vector<ZmJsonThing*>& stack,
                              unsigned int* state, const std::string* baseDir,
                              std::string& detail)
{
    ParseContext ctx;
    ctx.directives = true;
    // A null argument becomes an empty text, which is refused as an invalid file name. The nesting
    // depth starts again at 0.
    return mergeFiles(args ? args : "", stack, state, baseDir, detail, ctx);
}
