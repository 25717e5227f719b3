// Token list and set, and the splitter that fills them.
#include "foundation/ZmTokens.h"

#include "foundation/ZmJson.h"
#include "foundation/ZmText.h"

#include <cctype>

namespace {

// Splits text into tokens and writes token containers out as JSON arrays. zmTokenize gathers a
// token across plain, quoted and escaped pieces; at a separator and at the end of the text,
// finishToken applies the flags, passes the token to AddItem and empties it for the next. The
// container decides whether order and duplicates survive.
const char kDefaultSeparators[] = " \t\r\n\v";

template <typename Container>
void formatTokens(const Container& tokens, std::string& out)
{
    out += '[';
    bool first = true;
    for (const std::string& token : tokens) {
        // Each later token first closes the string before it, so the last one is closed after the
        // loop.
        out += first ? "\"" : "\",\"";
        first = false;
        zmAppendSimpleEscapedString(out, token.c_str(), token.size(), '"', true);
    }
    if (!first)
        out += '"';
    out += ']';
}

void finishToken(std::string& token, ZmTokenContainer& container, unsigned int flags)
{
    // Tested before trimming: split at ',' with trimming, "a, ,b" still adds an empty middle
    // token.
    if (token.empty())
        return;
    if (flags & kZmTokenTrim)
        zmStringTrim(token);
    if (flags & kZmTokenLower) {
        for (char& c : token)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    container.AddItem(token);
    token.clear();
}

}  // namespace

void ZmTokenList::AddItem(const std::string& token) { push_back(token); }
uint64_t ZmTokenList::Count() const { return size(); }
void ZmTokenList::FormatAsJSON(std::string& out) const { formatTokens(*this, out); }

void ZmTokenSet::AddItem(const std::string& token) { insert(token); }
uint64_t ZmTokenSet::Count() const { return size(); }
void ZmTokenSet::FormatAsJSON(std::string& out) const { formatTokens(*this, out); }

int zmTokenize(const std::string& text, ZmTokenContainer& container, const char* separators,
               unsigned int flags, char quote, char escape)
{
    if (text.empty())
        return 0;
    const std::string seps = separators ? separators : kDefaultSeparators;
    std::string stops = seps;
    // A NUL quote or escape is left out of the stops, which switches that feature off.
    if (escape)
        stops += escape;
    if (quote)
        stops += quote;

    std::string token;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t stop = text.find_first_of(stops, pos);
        if (stop == std::string::npos) {
            token.append(text, pos, std::string::npos);
            break;
        }
        token.append(text, pos, stop - pos);
        char c = text[stop];
        // Separators are tested first, so a byte that is also the quote or escape acts as a
        // separator.
        if (seps.find(c) != std::string::npos) {
            finishToken(token, container, flags);
            pos = text.find_first_not_of(seps, stop);
            if (pos == std::string::npos)
                break;
        } else if (c == escape) {
            // An escape at the very end adds nothing, and the new pos lies past the text and ends
            // the loop.
            if (stop + 1 < text.size())
                token += text[stop + 1];
            pos = stop + 2;
        } else {
            size_t close = text.find(quote, stop + 1);
            if (close == std::string::npos) {
                pos = stop + 1;  // a lone quote is dropped
            } else {
                // The token stays open after the closing quote, so a"b c"d gives the single token
                // "ab cd". Escapes inside the quotes are copied as they are.
                token.append(text, stop + 1, close - stop - 1);
                pos = close + 1;
            }
        }
    }
    finishToken(token, container, flags);
    return static_cast<int>(container.Count());
}
