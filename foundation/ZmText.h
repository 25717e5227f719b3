// Small text helpers: trimming, hex digits and ASCII letters, HTML escaping, wildcard matching,
// environment expansion of configuration values, printf into a string and a short human form
// of a duration.
//
// All functions are reentrant and keep no state. ZmEnvSubst reads the process environment
// and assumes no other thread changes it meanwhile.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// Removes trailing, then leading isspace characters in place.
void zmStringTrim(std::string& text);

// The value of one hexadecimal digit of either case, or -1.
int zmHexDigitValue(char c);

// An ASCII letter or digit, whatever the locale.
bool zmIsAsciiAlnum(char c);

// Appends text with "&", "<", ">", the double and the single quote written as character
// references, so that request-derived text cannot end an element or an attribute value.
void zmAppendHtmlEscaped(std::string& out, std::string_view text);

// Whole-text glob match: "*" matches any run of bytes (also none), "?" exactly one byte;
// byte-exact and case-sensitive. Both null: true; one null: false. An empty text matches
// only the empty pattern and the pattern "*".
bool ZmStrMatch(const char* text, const char* pattern);

// Expands in place "<>" to $ZembrelInstallDirectory (when set and not empty) and
// "${NAME}" / "${NAME-default}" to the variable's value, or the default when unset or
// empty. Values are expanded again in turn; expansion nested deeper than a fixed bound
// (a variable referring to itself) stops and leaves the rest of the text unexpanded.
// Returns text.
std::string& ZmEnvSubst(std::string& text);

// Holder of the printf-into-a-string helpers.
class ZmStrings {
public:
    static std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static std::string VStringPrintf(const char* format, va_list args);
};

// Room a ZmFmtElapsed buffer needs.
constexpr int kZmFmtElapsedSize = 32;

// Writes a short duration ("90 secs", "2.0 hours", "8 days"; brief: "90s", "2.0h", "8d")
// into buffer, which holds at least kZmFmtElapsedSize bytes; returns buffer.
char* ZmFmtElapsed(long seconds, char* buffer, bool brief);
