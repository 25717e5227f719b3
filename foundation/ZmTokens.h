// Token containers and the splitter that fills them.
//
// ZmTokenList keeps tokens in the order added (duplicates kept); ZmTokenSet keeps each
// distinct token once in ascending byte order. Both are plain values owned by whoever made
// them; they have no locks, so one thread uses an instance at a time. zmTokenize is reentrant.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// What zmTokenize fills. Containers are destroyed through their own type, never through
// this interface, so it has no virtual destructor.
class ZmTokenContainer {
public:
    virtual void AddItem(const std::string& token) = 0;
    virtual uint64_t Count() const = 0;
    // Appends the tokens as a JSON array of strings, e.g. ["a","b"]; empty gives [].
    virtual void FormatAsJSON(std::string& out) const = 0;

protected:
    ~ZmTokenContainer() = default;
};

class ZmTokenList : public std::vector<std::string>, public ZmTokenContainer {
public:
    void AddItem(const std::string& token) override;
    uint64_t Count() const override;
    void FormatAsJSON(std::string& out) const override;
};

class ZmTokenSet : public std::set<std::string>, public ZmTokenContainer {
public:
    void AddItem(const std::string& token) override;
    uint64_t Count() const override;
    void FormatAsJSON(std::string& out) const override;
};

// zmTokenize flags.
enum : unsigned int {
    kZmTokenTrim = 1,   // trim each token (zmStringTrim)
    kZmTokenLower = 2,  // lower-case each token byte by byte
};

// Splits text at any byte of separators (null: blank, tab, CR, LF, VT) into container.
// Text between two quote characters joins the current token literally; the byte after
// the escape character is taken literally. Empty tokens are not added (except a token
// emptied by trimming). Returns the container's Count after the call, or 0 at once for
// an empty text.
int zmTokenize(const std::string& text, ZmTokenContainer& container, const char* separators,
               unsigned int flags, char quote, char escape);
