// VrdSvckeyMatcher: tests commands' service-key expressions against one blade.
//
// An expression mixes boolean logic ("|", "||", "&", "&&", ","), comparisons, arithmetic and
// three kinds of operand: the blade's keys (its profile's provided keys, its host name, its
// address and its profile name), numbers, and numeric parameters of the blade's request
// ("@.name"). Keys are matched whole and without regard to case; quoted keys may carry the
// wildcards "*" and "?".
//
// A blade request builds one matcher on the first command it tests and owns it until the
// request is freed; every test for that request reuses it. A dispatch pass tests the same few
// expressions over and over, so the matcher remembers each expression's outcome; expressions
// that read the blade's parameters ("@.name") are evaluated every time. One thread at a time uses a
// matcher (the thread that tests commands for the request); it takes no lock. The request's
// parameter map must not change while the matcher is in use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ZmHttp.h"
#include "foundation/ZmTokens.h"

// Error codes of a test; TestForMatch returns them negated.
enum : int32_t {
    kSvckeyErrUnknownEntity = 1,
    kSvckeyErrTrailingText = 2,
    kSvckeyErrMissingQuote = 13,
    kSvckeyErrMissingKey = 14,
    kSvckeyErrMissingParam = 17,
    kSvckeyErrEmptyGroup = 21,
    kSvckeyErrTooDeep = 22,  // groups nested deeper than kSvckeyMaxGroupDepth
};

// Deepest nesting of "(" groups evaluated; deeper expressions are refused, so that no
// expression can exhaust the testing thread's stack.
constexpr int kSvckeyMaxGroupDepth = 64;

class VrdSvckeyMatcher {
public:
    // bladeParams: the blade request's parameter map (not owned; may be null). profileName
    // may be null or empty. providedKeys: empty, or every key framed by commas. Each
    // required offset points at the comma in front of a required key of providedKeys.
    VrdSvckeyMatcher(const std::map<std::string, std::string>* bladeParams,
                     const std::string& hostName, const std::string& hostAddr,
                     const char* profileName, const std::string& providedKeys,
                     const std::vector<int32_t>& requiredOffsets);
    // The same over a request's own parameter map.
    VrdSvckeyMatcher(const ZmHttpParamMap& requestParams, const std::string& hostName,
                     const std::string& hostAddr, const char* profileName,
                     const std::string& providedKeys, const std::vector<int32_t>& requiredOffsets);
    VrdSvckeyMatcher(const VrdSvckeyMatcher&) = delete;
    VrdSvckeyMatcher& operator=(const VrdSvckeyMatcher&) = delete;

    // 1 match (matchedKeys set), 0 no match (message may hold the reason), or a negated
    // error code (message holds the error text). The matcher stays usable after an error.
    int32_t TestForMatch(const std::string& expression);

    // Recursive descent over a NUL-terminated text. Each advances the cursor past what it
    // read and returns at once, leaving the rest unread, once errorCode is set.
    double Evaluate(const char*& cursor);
    double handleBooleanOR(const char*& cursor);
    double handleBooleanAND(const char*& cursor);
    double handleEqualities(const char*& cursor);
    double handleSums(const char*& cursor);
    double handleMult(const char*& cursor);
    double handleEntity(const char*& cursor);
    double handleSubExpr(const char*& cursor);
    double handleDictLookup(const char*& cursor);
    double handleKeyMatch(const char*& cursor, bool negated);

    // The blade's parameters: one of the two maps, or neither.
    const std::map<std::string, std::string>* bladeParams;
    const ZmHttpParamMap* requestParams = nullptr;
    // ",", the provided keys, host name, address and profile name, each followed by ",".
    std::string keyText;
    ZmTokenSet keySet;  // keys of keyText, filled on the first wildcard key
    std::vector<int32_t> requiredOffsets;
    std::vector<int32_t> requiredSeen;  // required offsets met by the current test
    std::string hostName;
    std::string hostAddr;
    std::string profileName;
    int32_t errorCode = 0;  // first error of the current test
    std::string message;     // reason of the last key decision, or the error text
    std::string matchedKeys;  // each matched key and a blank; "_@_" when none was named

private:
    // Sets the first error of the test; `near` (when given) is quoted in the message.
    void setError(int32_t code, const char* near);

    // The whole outcome of one test, restored as it was on a repeat of its expression.
    struct Outcome {
        int32_t result = 0;
        int32_t errorCode = 0;
        std::string message;
        std::string matchedKeys;
        std::vector<int32_t> requiredSeen;
    };
    int32_t evaluateExpression(const std::string& expression);

    int groupDepth = 0;  // "(" groups being evaluated
    std::unordered_map<std::string, Outcome> outcomes;
};

// Most expressions the outcome cache keeps; later ones are evaluated every time.
constexpr size_t kSvckeyMaxCachedOutcomes = 4096;
