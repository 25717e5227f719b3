// ZmJson: the value classes and the writer (FormatAsJSON, FormatAsStr and the escaper).
#include "foundation/ZmJson.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

bool isHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The "%lf" text of a magnitude below 1e13, computed exactly: the value rounded to
// millionths (ties to even, as printf rounds), without trailing zeros and ".".
// Written backwards from `end` (at least 24 bytes of room before it); returns the start.
char* fixedSixText(double value, char* end)
{
    const double a = std::fabs(value);
    if (a == std::floor(a)) {
        // Whole numbers, most numbers in records: their digits alone.
        char* p = end;
        uint64_t whole = static_cast<uint64_t>(a);
        do {
            *--p = static_cast<char>('0' + whole % 10);
            whole /= 10;
        } while (whole);
        if (std::signbit(value)) *--p = '-';
        return p;
    }
    int exponent;
    const double fraction = std::frexp(a, &exponent);  // a = fraction * 2^exponent
    const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;  // a = mantissa / 2^shift, shift > 0
    uint64_t millionths;
    if (shift >= 120) {
        millionths = 0;  // below 2^-67: rounds to zero
    } else {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1000000u;
        millionths = static_cast<uint64_t>(scaled >> shift);
        const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (millionths & 1))) ++millionths;
    }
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
    return p;
}

// "%lf" without trailing zeros and ".": 2.5, 3, 0, -0.
void appendNumberText(std::string& out, double value)
{
    if (std::isfinite(value) && std::fabs(value) < 1e13) {
        char buffer[32];
        char* end = buffer + sizeof buffer;
        const char* p = fixedSixText(value, end);
        out.append(p, static_cast<size_t>(end - p));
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
    // Bytes a JSON string's text cannot copy as they are: the escaped ones, '"' and the
    // marker byte.
    bool jsonStop[256];
    EscapeTable()
    {
        memset(cls, 0, sizeof cls);
        for (int c = 0; c < 0x20; ++c) cls[c] = 'u';
        // Each pair: the byte, then its letter.
        for (const char* pair : {"\bb", "\tt", "\nn", "\ff", "\rr", "\\\\"})
            cls[static_cast<unsigned char>(pair[0])] = pair[1];
        for (int c = 0; c < 256; ++c) jsonStop[c] = cls[c] != 0 || c == '"' || c == 0xFF;
    }
};
const EscapeTable kEscapes;

// The writer's output: bytes go straight into out's buffer, which is grown ahead of them
// and cut to what was written by finish(), so a tree is written with no append's
// bookkeeping per byte.
class Sink {
public:
    explicit Sink(std::string& out)
        : m_out(out), m_start(out.size()), m_p(out.data() + out.size()), m_end(m_p)
    {
    }

    void put(char c)
    {
        if (m_p == m_end) grow(1);
        *m_p++ = c;
    }
    void put(const char* text, size_t n)
    {
        if (static_cast<size_t>(m_end - m_p) < n) grow(n);
        memcpy(m_p, text, n);
        m_p += n;
    }
    void newlineIndent(int indent)
    {
        const size_t n = indent > 0 ? static_cast<size_t>(indent) : 0;
        if (static_cast<size_t>(m_end - m_p) < n + 1) grow(n + 1);
        *m_p++ = '\n';
        memset(m_p, ' ', n);
        m_p += n;
    }
    // Leaves out holding exactly what was written.
    void finish() { m_out.resize(static_cast<size_t>(m_p - m_out.data())); }

private:
    // Ahead by about as much as this writer wrote so far, so that the zero fill stays in
    // proportion to this text whatever out held before, but by at most kMaxAhead: the zero
    // fill is the first touch of a new buffer's pages, and a long text must not touch the
    // unused half of its last doubling. Never past the buffer's capacity unless the bytes
    // need it: the buffer grows exactly as appends would grow it, and a short text keeps
    // the capacity appends would give it.
    //
    // A text of a megabyte and more takes four times its capacity when it outgrows it:
    // every buffer a long text outgrows was first-touched in full and is then thrown away,
    // and with doubling those add up to about twice the text. Capacity never written is
    // never touched, so it costs address space, not memory.
    static constexpr size_t kMaxAhead = 256 * 1024;
    static constexpr size_t kLongText = 1024 * 1024;
    void grow(size_t n)
    {
        const size_t used = static_cast<size_t>(m_p - m_out.data());
        const size_t written = used - m_start;
        const size_t ahead = written + 64 < kMaxAhead ? written + 64 : kMaxAhead;
        size_t size = used + (n > ahead ? n : ahead);
        if (size > m_out.capacity()) {
            if (written >= kLongText && used + n > m_out.capacity())
                m_out.reserve(std::max(used + n, 4 * m_out.capacity()));
            else
                size = used + n > m_out.capacity() ? used + n : m_out.capacity();
        }
        m_out.resize(size);
        m_p = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }

    std::string& m_out;
    const size_t m_start;  // out's length when this writer began
    char* m_p;
    char* m_end;
};

// Whether any of the eight bytes is a stop byte of the table above: below 0x20, '"', '\\'
// or 0xFF. Each test says exactly whether some byte qualifies, not which one.
inline bool wordHasStop(uint64_t word)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    const bool below20 = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
    return below20 || hasZero(word ^ (kOnes * '"')) || hasZero(word ^ (kOnes * '\\')) || hasZero(~word);
}

// '"' text '"', escaped as the JSON writer escapes (the \u marker restored); text that
// needs no escape, the common case, is copied in one piece.
void putQuoted(Sink& sink, const std::string& text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    // Eight bytes at a time while none needs an escape, then byte by byte.
    for (uint64_t word; end - p >= 8; p += 8) {
        memcpy(&word, p, 8);
        if (wordHasStop(word)) break;
    }
    while (p < end && !kEscapes.jsonStop[*p]) ++p;
    sink.put('"');
    if (p == end) {
        sink.put(text.data(), text.size());
    } else {
        std::string escaped;
        zmAppendSimpleEscapedString(escaped, text.data(), text.size(), '"', true);
        sink.put(escaped.data(), escaped.size());
    }
    sink.put('"');
}

void putNumber(Sink& sink, double value)
{
    if (std::isfinite(value) && std::fabs(value) < 1e13) {
        char buffer[32];
        char* end = buffer + sizeof buffer;
        const char* p = fixedSixText(value, end);
        sink.put(p, static_cast<size_t>(end - p));
        return;
    }
    std::string text;
    appendNumberText(text, value);
    sink.put(text.data(), text.size());
}

void putValue(Sink& sink, ZmJsonThing* value, int* indent);

// Walked in key order, a dictionary's nodes are read in an order the processor cannot
// foresee, and each step waits for the next node. A parse takes them from the tree pool one
// after another, so they lie side by side around any one of them: fetching that stretch at
// once lets the steps hit the cache. A node is its member plus four words of tree links and
// colour; a large dictionary fetches only its first stretch. Addresses that turn out to
// hold other things cost a fetch, never a fault.
void prefetchNodes(const ZmJsonMembers& members)
{
    constexpr size_t kNodeBytes = sizeof(ZmJsonMembers::value_type) + 4 * sizeof(void*);
    constexpr size_t kMaxNodes = 32;
    constexpr size_t kLine = 64;
    if (members.size() < 2) return;
    const size_t span = (members.size() < kMaxNodes ? members.size() : kMaxNodes) * kNodeBytes;
    const uintptr_t first = reinterpret_cast<uintptr_t>(&*members.begin());
    for (size_t off = 0; off < span; off += kLine) {
        __builtin_prefetch(reinterpret_cast<const void*>(first + off));
        __builtin_prefetch(reinterpret_cast<const void*>(first - off));
    }
}

void putDict(Sink& sink, ZmJsonMembers& members, int* indent)
{
    sink.put('{');
    if (indent) {
        *indent += 4;
        sink.newlineIndent(*indent);
    }
    // A tree's nodes and values lie apart in memory: the next member's value is fetched
    // while this member is written.
    const auto end = members.end();
    prefetchNodes(members);
    for (auto it = members.begin(); it != end;) {
        const auto next = std::next(it);
        if (next != end) __builtin_prefetch(next->second);
        if (it != members.begin()) {
            sink.put(',');
            if (indent) sink.newlineIndent(*indent);
        }
        putQuoted(sink, it->first);
        if (indent)
            sink.put(": ", 2);
        else
            sink.put(':');
        if (it->second) putValue(sink, it->second, indent);
        it = next;
    }
    if (indent) {
        *indent -= 4;
        sink.newlineIndent(*indent);
    }
    sink.put('}');
}

void putList(Sink& sink, std::vector<ZmJsonThing*>& elements, int* indent)
{
    sink.put('[');
    if (indent) {
        *indent += 4;
        sink.newlineIndent(*indent);
    }
    const size_t count = elements.size();
    for (size_t i = 0; i < count; ++i) {
        if (i + 1 < count) __builtin_prefetch(elements[i + 1]);  // as for dictionary members
        if (i) {
            sink.put(',');
            if (indent) sink.newlineIndent(*indent);
        }
        if (ZmJsonThing* element = elements[i]) putValue(sink, element, indent);
    }
    if (indent) {
        *indent -= 4;
        sink.newlineIndent(*indent);
    }
    sink.put(']');
}

// The kind tag names the class: the four kinds are the only value classes.
void putValue(Sink& sink, ZmJsonThing* value, int* indent)
{
    switch (value->m_kind) {
    case kZmJsonKindDict: putDict(sink, static_cast<ZmJsonDict*>(value)->m_dict, indent); break;
    case kZmJsonKindList: putList(sink, static_cast<ZmJsonList*>(value)->m_list, indent); break;
    case kZmJsonKindNumber: putNumber(sink, static_cast<ZmJsonNumber*>(value)->m_value); break;
    case kZmJsonKindString: putQuoted(sink, static_cast<ZmJsonString*>(value)->m_text); break;
    default: break;  // the base writes nothing
    }
}

}  // namespace

void zmAppendSimpleEscapedString(std::string& out, const char* text, unsigned long length,
                                 int quote, bool restoreU)
{
    if (!text || !*text) return;
    if (length == 0) length = strlen(text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    const unsigned char* run = p;  // start of bytes still to copy unchanged
    const bool jsonQuote = quote == '"';
    while (p < end) {
        if (jsonQuote) {
            // Most text is copied as it is: skip to the next byte that is not.
            while (p < end && !kEscapes.jsonStop[*p]) ++p;
            if (p == end) break;
        }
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
    // As the writer does: the next member's value is fetched while this one is deleted.
    const auto end = m_dict.end();
    for (auto it = m_dict.begin(); it != end;) {
        const auto next = std::next(it);
        if (next != end) __builtin_prefetch(next->second);
        delete it->second;
        it = next;
    }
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
    Sink sink(out);
    putDict(sink, m_dict, indent);
    sink.finish();
}

ZmJsonList::~ZmJsonList()
{
    const size_t count = m_list.size();
    for (size_t i = 0; i < count; ++i) {
        if (i + 1 < count) __builtin_prefetch(m_list[i + 1]);
        delete m_list[i];
    }
}

void ZmJsonList::FormatAsJSON(std::string& out, int* indent)
{
    Sink sink(out);
    putList(sink, m_list, indent);
    sink.finish();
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
    Sink sink(out);
    putQuoted(sink, m_text);
    sink.finish();
}

void ZmJsonString::FormatAsStr(std::string& out, char quote)
{
    out += quote;
    zmAppendSimpleEscapedString(out, m_text.data(), m_text.size(),
                                static_cast<unsigned char>(quote), false);
    out += quote;
}
