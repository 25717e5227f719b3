// JSON values, the one reader of the system's relaxed JSON dialect, and the writer.
//
// A value tree is owned by whoever holds its root: a container owns its members and
// deletes them with itself; values are never shared between containers. Trees have no
// locks: one thread changes a tree at a time, and no thread formats a tree while another
// changes it. The reader and writer keep no shared state, so any number of threads may
// parse and format at once.
//
// The dialect: "#" and "//" comments to the end of the line, double or single quotes,
// trailing commas, true/True, false/False (numbers 1 and 0), null/None (the empty string),
// numbers as strtod takes them (C locale). Configuration loaders also ask for the "@env("
// and "@merge(" string directives (kZmJsonConfigFile); every other parse keeps such
// strings literally.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ZmJsonPool.h"

// Kind tags of ZmJsonThing::m_kind.
enum : int {
    kZmJsonKindDict = 1,
    kZmJsonKindList = 2,
    kZmJsonKindNumber = 3,
    kZmJsonKindString = 4,
};

// Base of all values. Deleting a value deletes everything it owns.
class ZmJsonThing {
public:
    explicit ZmJsonThing(int kind) : m_kind(kind) {}
    virtual ~ZmJsonThing() = default;
    ZmJsonThing(const ZmJsonThing&) = delete;
    ZmJsonThing& operator=(const ZmJsonThing&) = delete;

    // Appends the value as JSON: compact when indent is null, else indented starting at
    // *indent (normally 0), which is left as it was found. The base appends nothing.
    virtual void FormatAsJSON(std::string& out, int* indent);
    // Appends a scalar as a text between two `quote` characters, escaped for that quote
    // (connection strings and similar non-JSON texts). Containers append nothing.
    virtual void FormatAsStr(std::string& out, char quote);

    // Values live in the tree pool (foundation/ZmJsonPool.h); the virtual destructor gives
    // the delete the size of the value's own class.
    static void* operator new(size_t bytes) { return zmJsonPoolAlloc(bytes); }
    static void operator delete(void* p, size_t bytes) { zmJsonPoolFree(p, bytes); }

    int m_kind;
};

// Keys in byte order, as std::string's operator< orders them, compared inline: keys are
// short and mostly differ in their first bytes, where a call to memcmp costs more than it
// saves.
struct ZmJsonKeyOrder {
    bool operator()(const std::string& a, const std::string& b) const noexcept
    {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
        const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
        for (size_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return x[i] < y[i];
        return a.size() < b.size();
    }
};

// The members of a dictionary: a std::map whose nodes come from the tree pool.
using ZmJsonMembers = std::map<std::string, ZmJsonThing*, ZmJsonKeyOrder,
                               ZmJsonPoolAllocator<std::pair<const std::string, ZmJsonThing*>>>;

// One value per key; members are always visited and written in ascending byte order.
class ZmJsonDict : public ZmJsonThing {
public:
    ZmJsonDict() : ZmJsonThing(kZmJsonKindDict) {}
    ~ZmJsonDict() override;
    void FormatAsJSON(std::string& out, int* indent) override;

    // The value under key, or null. With takeOut the member leaves the dictionary and the
    // caller owns the returned value.
    ZmJsonThing* GetThing(const char* key, bool takeOut = false);

    ZmJsonMembers m_dict;
};

class ZmJsonList : public ZmJsonThing {
public:
    ZmJsonList() : ZmJsonThing(kZmJsonKindList) {}
    ~ZmJsonList() override;
    void FormatAsJSON(std::string& out, int* indent) override;

    std::vector<ZmJsonThing*> m_list;
};

// Booleans are numbers too (1 and 0).
class ZmJsonNumber : public ZmJsonThing {
public:
    explicit ZmJsonNumber(double value = 0) : ZmJsonThing(kZmJsonKindNumber), m_value(value) {}
    // Six decimals in fixed notation with trailing zeros and "." removed: 2.5, 3, 0.
    void FormatAsJSON(std::string& out, int* indent) override;
    void FormatAsStr(std::string& out, char quote) override;

    double m_value;
};

// Text bytes. An undecoded backslash-u escape is kept as the marker byte 0xFF, the letter
// u and the escape's four characters; the JSON writer turns the marker back into "\u".
class ZmJsonString : public ZmJsonThing {
public:
    ZmJsonString() : ZmJsonThing(kZmJsonKindString) {}
    explicit ZmJsonString(std::string text) : ZmJsonThing(kZmJsonKindString), m_text(std::move(text)) {}
    void FormatAsJSON(std::string& out, int* indent) override;
    void FormatAsStr(std::string& out, char quote) override;

    std::string m_text;
};

// Option bits of ZmJsonParseBuf.
enum : unsigned int {
    // The text is a configuration file: apply "@env(" and "@merge(" to string values.
    kZmJsonConfigFile = 1,
};

// Bits of the parser state word: the tokens allowed next.
enum : unsigned int {
    kZmJsonAllowOpenDict = 0x1,
    kZmJsonAllowCloseDict = 0x2,
    kZmJsonAllowOpenList = 0x4,
    kZmJsonAllowCloseList = 0x8,
    kZmJsonAllowNumber = 0x10,
    kZmJsonAllowString = 0x20,
    kZmJsonAllowKey = 0x40,
    kZmJsonOpensCallersDict = 0x80,
    kZmJsonAllowTrue = 0x100,
    kZmJsonAllowFalse = 0x200,
    kZmJsonAllowNull = 0x400,
    kZmJsonValueComplete = 0x10000,
};

// Parses a NUL-terminated text. Returns the new tree (caller owns it) or null.
//  errorText: emptied on success, the whole message on failure; written only after the
//    input has been read, so it may be the very string holding `text`.
//  sourceName: shown in error messages; baseDir: where relative "@merge(" names resolve.
//  stack: null means the parser's own stack and the input must be one dictionary.
//    Given, it holds at least one value; a dictionary on top is opened by the input's
//    outermost "{" so the input's members are laid over it, and the result is that
//    dictionary, taken off the stack. On failure values the caller put on the stack stay
//    the caller's.
//  state: receives the final state word (shared with nested "@merge(" parses).
//  options: kZmJsonConfigFile for configuration files.
// Input of only blanks and comments gives null with an empty errorText.
ZmJsonThing* ZmJsonParseBuf(const char* text, std::string& errorText,
                            const char* sourceName = nullptr,
                            const std::string* baseDir = nullptr,
                            std::vector<ZmJsonThing*>* stack = nullptr,
                            unsigned int* state = nullptr, unsigned int options = 0);

// Reads a quoted text whose opening character (a quote, or "(" closing at ")") is at
// cursor, resolving backslash escapes, into out (replacing it). Returns 0 with the cursor
// on the closing character, or -1 at the end of the input (unterminated).
int zmExtractJsonString(const char*& cursor, std::string& out);

// Carries out one "@merge(" directive: `args` is the directive text from its "(". Files
// are parsed onto `stack` (see ZmJsonParseBuf); values that attach to a container on the
// stack are stored there. Returns what the files gave back otherwise (null when nothing),
// or null with `detail` set on failure. Nesting of merges is bounded.
ZmJsonThing* zmJsonMergeFiles(const char* args, std::vector<ZmJsonThing*>& stack,
                              unsigned int* state, const std::string* baseDir,
                              std::string& detail);

// Appends text escaped for a context quoted with `quote`: the quote character and the
// backslash get a backslash; backspace, tab, line feed, form feed and carriage return
// become \b \t \n \f \r; other control bytes \u00XX. With restoreU the marker of an
// undecoded \u escape (0xFF, "u", four hex digits) is written back as "\u" and the
// digits. length 0 means up to the NUL; a null or empty text appends nothing.
void zmAppendSimpleEscapedString(std::string& out, const char* text, unsigned long length,
                                 int quote, bool restoreU);
// The common case: text escaped for the inside of a JSON string ('"', no \u restoring),
// appended or returned. An empty text appends nothing.
void zmAppendJsonEscaped(std::string& out, std::string_view text);
std::string zmJsonEscaped(std::string_view text);
