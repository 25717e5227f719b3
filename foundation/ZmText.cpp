// Trimming, character classes, glob matching, environment expansion, printf into a string,
// durations.
#include "foundation/ZmText.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Trims, classifies, escapes, matches, expands and formats text, with nothing remembered between
// calls. ZmStrMatch settles null and empty arguments before globMatch walks the bytes. ZmEnvSubst
// scans again whatever it has just inserted, so values may hold further references, and it bounds
// that by depth and by count. StringPrintf hands its arguments to VStringPrintf, which formats a
// second time only when its stack buffer was too small.
void zmStringTrim(std::string& text)
{
    size_t end = text.size();
    // The cast matters for bytes above 127: as negative values they would be outside what isspace
    // accepts.
    while (end > 0 && isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    // Cutting the tail first leaves fewer bytes for the front erase to move. A text of blanks
    // alone is already empty here.
    text.erase(end);
    size_t begin = 0;
    while (begin < text.size() && isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    text.erase(0, begin);
}

int zmHexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    // Letters count on from 10: 'c' - 'a' is 2, so 'c' gives 12.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool zmIsAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each input byte is looked at once and the output is not scanned again. Text that is already
// escaped is therefore escaped a second time: "&lt;" becomes "&amp;lt;".
void zmAppendHtmlEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
}

// Iterative glob: on a mismatch, retry from the last "*" with it taking one more byte.
// Only the last star needs retrying, so this is O(text x pattern) at worst.
static bool globMatch(const char* t, const char* p)
{
    // starP points just past the last star run and starT at the first text byte that star has not
    // taken. While starP is null, a mismatch is final.
    const char* starP = nullptr;
    const char* starT = nullptr;
    while (*t) {
        // Tested before the byte comparison, otherwise a '*' in the text would use up the
        // pattern's star as an ordinary byte.
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (!*p)
                return true;
            starP = p;
            starT = t;
        } else if (*p == '?' || *p == *t) {
            ++p;
            ++t;
        } else if (starP) {
            p = starP;
            // For text "aab" and pattern "*ab", the second 'a' fails against 'b'; starT goes from
            // 0 to 1, the pattern restarts at 'a', and "ab" then matches.
            t = ++starT;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    return *p == '\0';
}

bool ZmStrMatch(const char* text, const char* pattern)
{
    if (!text || !pattern)
        return !text && !pattern;
    if (!*pattern)
        return !*text;
    if (strcmp(pattern, "*") == 0)
        return true;
    // Comes after the test for "*", so an empty text is refused for "**" although globMatch would
    // accept it.
    if (!*text)
        return false;
    return globMatch(text, pattern);
}

namespace {

// How deep replacements may nest inside replacements before expansion stops; a value
// referring to itself reaches it at once, real configurations never come close.
constexpr size_t kMaxExpansionDepth = 16;
// Total replacements per call; bounds a value that refers to itself more than once.
constexpr int kMaxExpansions = 4096;

// An empty name, as in "${}" or "${-x}", counts as unset, so the default applies.
const char* nonEmptyEnv(const std::string& name)
{
    if (name.empty())
        return nullptr;
    const char* value = getenv(name.c_str());
    return (value && *value) ? value : nullptr;
}

}  // namespace

// After a replacement the scan stays at its start, so inserted text is expanded in turn. With A
// set to "x${B}" and B to "y", "${A}" becomes "x${B}" and then "xy". The size of regions is the
// current nesting depth.
std::string& ZmEnvSubst(std::string& text)
{
    // Ends of the replaced regions that still contain the scan position, outermost first.
    std::vector<size_t> regions;
    int expansions = 0;
    size_t pos = 0;
    while ((pos = text.find_first_of("$<", pos)) != std::string::npos) {
        // Regions that end at or before pos are finished. Dropping them keeps references that
        // stand side by side from adding to the depth.
        while (!regions.empty() && regions.back() <= pos)
            regions.pop_back();

        size_t refLength = 0;
        std::string replacement;
        if (text[pos] == '<' && pos + 1 < text.size() && text[pos + 1] == '>') {
            const char* dir = getenv("ZembrelInstallDirectory");
            if (!dir || !*dir) {
                pos += 2;
                continue;
            }
            refLength = 2;
            replacement = dir;
        } else if (text[pos] == '$' && pos + 1 < text.size() && text[pos + 1] == '{' &&
                   text.find('}', pos + 2) != std::string::npos) {
            // The first '}' closes the reference, so a default cannot contain one.
            size_t close = text.find('}', pos + 2);
            std::string inner = text.substr(pos + 2, close - pos - 2);
            std::string name = inner, fallback;
            // Only the first dash separates, so "${A-b-c}" has the default "b-c".
            size_t dash = inner.find('-');
            if (dash != std::string::npos) {
                name = inner.substr(0, dash);
                fallback = inner.substr(dash + 1);
            }
            const char* value = nonEmptyEnv(name);
            refLength = close + 1 - pos;
            replacement = value ? value : fallback;
        } else {
            ++pos;
            continue;
        }

        // Leaves the loop before the replacement is made, so the reference at pos stays in the
        // text as written.
        if (regions.size() >= kMaxExpansionDepth || ++expansions > kMaxExpansions)
            break;
        size_t refEnd = pos + refLength;
        // Enclosing regions shift by the change in length: an end at 5, with a 4-byte reference
        // replaced by 1 byte, moves to 2. An end inside the reference, which then began in an
        // inserted value and ran on past it, moves to the end of the new text.
        for (size_t& end : regions)
            end = end < refEnd ? pos + replacement.size() : end - refLength + replacement.size();
        text.replace(pos, refLength, replacement);
        regions.push_back(pos + replacement.size());
    }
    return text;
}

std::string ZmStrings::StringPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string result = VStringPrintf(format, args);
    va_end(args);
    return result;
}

std::string ZmStrings::VStringPrintf(const char* format, va_list args)
{
    char buffer[4096];
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy, and every way out
    // must end that copy with va_end.
    va_copy(again, args);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    if (length <= 0) {
        va_end(again);
        return std::string();
    }
    // The returned length leaves out the NUL, so 4095 bytes still fit the buffer and 4096 do not.
    if (static_cast<size_t>(length) < sizeof buffer) {
        va_end(again);
        return std::string(buffer, length);
    }
    std::vector<char> big(static_cast<size_t>(length) + 1);
    int second = vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    if (second <= 0)
        return std::string();
    return std::string(big.data(), static_cast<size_t>(second) < big.size() ? second : length);
}

char* ZmFmtElapsed(long seconds, char* buffer, bool brief)
{
    long days = static_cast<long>(static_cast<double>(seconds) / 86400.0);
    if (days > 7) {
        snprintf(buffer, kZmFmtElapsedSize, "%ld%s", days, brief ? "d" : " days");
    } else if (days >= 2) {
        snprintf(buffer, kZmFmtElapsedSize, "%.1lf%s", seconds / 86400.0, brief ? "d" : " days");
    } else if (seconds < 2) {
        // Also catches zero and negative durations, which read as one second.
        snprintf(buffer, kZmFmtElapsedSize, "%s", brief ? "1s" : "1 sec");
    } else if (seconds < 120) {
        snprintf(buffer, kZmFmtElapsedSize, "%d%s", static_cast<int>(seconds), brief ? "s" : " secs");
    } else if (seconds < 7200) {
        // Whole minutes, rounded down: 7199 seconds give 119 minutes, while 7200 go to the next
        // branch as 2.0 hours.
        snprintf(buffer, kZmFmtElapsedSize, "%d%s", static_cast<int>(seconds / 60), brief ? "m" : " mins");
    } else {
        snprintf(buffer, kZmFmtElapsedSize, "%.1lf%s", seconds / 3600.0, brief ? "h" : " hours");
    }
    return buffer;
}
