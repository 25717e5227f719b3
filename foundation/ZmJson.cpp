// ZmJson: the value classes and the writer (FormatAsJSON, FormatAsStr and the escaper).
#include "foundation/ZmJson.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool isHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void appendNewlineIndent(std::string& out, int indent)
{
    out += '\n';
    if (indent > 0) out.append(static_cast<size_t>(indent), ' ');
}

// The "%lf" text of a magnitude below 1e13, computed exactly: the value rounded to
// millionths (ties to even, as printf rounds), without trailing zeros and ".".
void appendFixedSix(std::string& out, double value)
{
    const double a = std::fabs(value);
    uint64_t millionths;
    if (a == std::floor(a)) {
        millionths = static_cast<uint64_t>(a) * 1000000u;
    } else {
        int exponent;
        const double fraction = std::frexp(a, &exponent);  // a = fraction * 2^exponent
        const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
        const int shift = 53 - exponent;  // a = mantissa / 2^shift, shift > 0
        if (shift >= 120) {
            millionths = 0;  // below 2^-67: rounds to zero
        } else {
            const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1000000u;
            millionths = static_cast<uint64_t>(scaled >> shift);
            const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            if (rest > half || (rest == half && (millionths & 1))) ++millionths;
        }
    }
    char buffer[32];
    char* end = buffer + sizeof buffer;
    char* p = end;
    uint64_t whole = millionths / 1000000u;
    unsigned frac = static_cast<unsigned>(millionths % 1000000u);
    if (frac) {
        int digits = 6;
        while (frac % 10 == 0) {
            frac /= 10;
            --digits;
        }
        while (digits-- > 0) {
            *--p = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        *--p = '.';
    }
    do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole);
    if (std::signbit(value)) *--p = '-';
    out.append(p, static_cast<size_t>(end - p));
}

// "%lf" without trailing zeros and ".": 2.5, 3, 0, -0.
void appendNumberText(std::string& out, double value)
{
    if (std::isfinite(value) && std::fabs(value) < 1e13) {
        appendFixedSix(out, value);
        return;
    }
    char buffer[128];
    int n = snprintf(buffer, sizeof buffer, "%lf", value);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof buffer) {
        // Magnitudes of 10^119 and more do not fit the fixed form; keep the value exact
        // rather than write a cut-off digit string.
        n = snprintf(buffer, sizeof buffer, "%.17g", value);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return;
        out.append(buffer, static_cast<size_t>(n));
        return;
    }
    while (n > 0 && buffer[n - 1] == '0') --n;
    if (n > 0 && buffer[n - 1] == '.') --n;
    if (n == 0) {
        out += '0';
        return;
    }
    out.append(buffer, static_cast<size_t>(n));
}

// Byte classes of the escaper: 0 copied as it is, else the letter after the backslash
// ('u' for \u00XX).
struct EscapeTable {
    char cls[256];
    EscapeTable()
    {
        memset(cls, 0, sizeof cls);
        for (int c = 0; c < 0x20; ++c) cls[c] = 'u';
        // Each pair: the byte, then its letter.
        for (const char* pair : {"\bb", "\tt", "\nn", "\ff", "\rr", "\\\\"})
            cls[static_cast<unsigned char>(pair[0])] = pair[1];
    }
};
const EscapeTable kEscapes;

}  // namespace

void zmAppendSimpleEscapedString(std::string& out, const char* text, unsigned long length,
                                 int quote, bool restoreU)
{
    if (!text || !*text) return;
    if (length == 0) length = strlen(text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    const unsigned char* run = p;  // start of bytes still to copy unchanged
    while (p < end) {
        unsigned char c = *p;
        char cls = kEscapes.cls[c];
        bool isQuote = static_cast<int>(c) == quote;
        if (!cls && !isQuote && c != 0xFF) {
            ++p;
            continue;
        }
        if (c == 0xFF && !isQuote) {
            // The marker of an undecoded \u escape; anything else is copied as it is.
            if (!restoreU || end - p < 6 || p[1] != 'u' || !isHexDigit(p[2]) || !isHexDigit(p[3]) ||
                !isHexDigit(p[4]) || !isHexDigit(p[5])) {
                ++p;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), p - run);
            out += '\\';
            out.append(reinterpret_cast<const char*>(p + 1), 5);
            p += 6;
            run = p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), p - run);
        out += '\\';
        if (isQuote) {
            out += static_cast<char>(c);
        } else if (cls == 'u') {
            char hex[8];
            snprintf(hex, sizeof hex, "u%04x", c);
            out += hex;
        } else {
            out += cls;
        }
        ++p;
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
}

void zmAppendJsonEscaped(std::string& out, std::string_view text)
{
    // Length 0 would read up to a NUL, past the view's end.
    if (!text.empty()) zmAppendSimpleEscapedString(out, text.data(), text.size(), '"', false);
}

std::string zmJsonEscaped(std::string_view text)
{
    std::string out;
    zmAppendJsonEscaped(out, text);
    return out;
}

void ZmJsonThing::FormatAsJSON(std::string&, int*) {}

void ZmJsonThing::FormatAsStr(std::string&, char) {}

ZmJsonDict::~ZmJsonDict()
{
    for (auto& member : m_dict) delete member.second;
}

ZmJsonThing* ZmJsonDict::GetThing(const char* key, bool takeOut)
{
    if (!key) return nullptr;
    auto it = m_dict.find(key);
    if (it == m_dict.end()) return nullptr;
    ZmJsonThing* value = it->second;
    if (takeOut) m_dict.erase(it);
    return value;
}

void ZmJsonDict::FormatAsJSON(std::string& out, int* indent)
{
    out += '{';
    if (indent) {
        *indent += 4;
        appendNewlineIndent(out, *indent);
    }
    bool first = true;
    for (auto& member : m_dict) {
        if (!first) {
            out += ',';
            if (indent) appendNewlineIndent(out, *indent);
        }
        first = false;
        out += '"';
        zmAppendSimpleEscapedString(out, member.first.data(), member.first.size(), '"', true);
        out += indent ? "\": " : "\":";
        if (member.second) member.second->FormatAsJSON(out, indent);
    }
    if (indent) {
        *indent -= 4;
        appendNewlineIndent(out, *indent);
    }
    out += '}';
}

ZmJsonList::~ZmJsonList()
{
    for (ZmJsonThing* element : m_list) delete element;
}

void ZmJsonList::FormatAsJSON(std::string& out, int* indent)
{
    out += '[';
    if (indent) {
        *indent += 4;
        appendNewlineIndent(out, *indent);
    }
    bool first = true;
    for (ZmJsonThing* element : m_list) {
        if (!first) {
            out += ',';
            if (indent) appendNewlineIndent(out, *indent);
        }
        first = false;
        if (element) element->FormatAsJSON(out, indent);
    }
    if (indent) {
        *indent -= 4;
        appendNewlineIndent(out, *indent);
    }
    out += ']';
}

void ZmJsonNumber::FormatAsJSON(std::string& out, int*)
{
    appendNumberText(out, m_value);
}

void ZmJsonNumber::FormatAsStr(std::string& out, char quote)
{
    out += quote;
    appendNumberText(out, m_value);
    out += quote;
}

void ZmJsonString::FormatAsJSON(std::string& out, int*)
{
    out += '"';
    zmAppendSimpleEscapedString(out, m_text.data(), m_text.size(), '"', true);
    out += '"';
}

void ZmJsonString::FormatAsStr(std::string& out, char quote)
{
    out += quote;
    zmAppendSimpleEscapedString(out, m_text.data(), m_text.size(),
                                static_cast<unsigned char>(quote), false);
    out += quote;
}
