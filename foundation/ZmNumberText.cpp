// The number appenders of ZmNumberText.h.
#include "foundation/ZmNumberText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Every power of ten a double holds exactly.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Scaled values below this have an ulp of at most 1/8, so the rounding test below has room.
constexpr double kFastLimit = 1125899906842624.0;  // 2^50
constexpr double kTwoTo52 = 4503599627370496.0;
constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;

// The texts of 0 to 99, two bytes each, so that digits are made two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

unsigned digitCount(uint64_t value)
{
    unsigned count = 1;
    for (;;) {
        if (value < 10) return count;
        if (value < 100) return count + 1;
        if (value < 1000) return count + 2;
        if (value < 10000) return count + 3;
        value /= 10000;
        count += 4;
    }
}

// The digits of value, the last one just before `end`. Instantiated for 32 bits too, where
// the divisions by constants are cheaper.
template <typename T>
void writeDigitsBefore(char* end, T value)
{
    while (value >= 100) {
        const unsigned pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        *--end = kDigitPairs[pair + 1];
        *--end = kDigitPairs[pair];
    }
    if (value >= 10) {
        const unsigned pair = static_cast<unsigned>(value) * 2;
        *--end = kDigitPairs[pair + 1];
        *--end = kDigitPairs[pair];
    } else {
        *--end = static_cast<char>('0' + value);
    }
}

char* writeGeneral(char* at, double value, int decimals)
{
    return std::to_chars(at, at + kZmFixedTextMax, value, std::chars_format::fixed, decimals).ptr;
}

// The rounded scaled value with the point before its last Decimals digits, and a 0 before
// the point when the whole part is empty. A template so that the divisions are by constants.
template <int Decimals>
char* writeScaled(char* at, uint64_t scaled)
{
    constexpr uint64_t kUnit = [] {
        uint64_t unit = 1;
        for (int i = 0; i < Decimals; ++i) unit *= 10;
        return unit;
    }();
    at = zmWriteUnsigned(at, scaled / kUnit);
    if constexpr (Decimals > 0) {
        *at++ = '.';
        // All Decimals digits, leading zeros too.
        uint32_t fraction = static_cast<uint32_t>(scaled % kUnit);
        char* end = at + Decimals;
        for (int i = 0; i < Decimals / 2; ++i) {
            const unsigned pair = (fraction % 100) * 2;
            fraction /= 100;
            *--end = kDigitPairs[pair + 1];
            *--end = kDigitPairs[pair];
        }
        if constexpr (Decimals % 2 != 0) *--end = static_cast<char>('0' + fraction);
        at += Decimals;
    }
    return at;
}

}  // namespace

char* zmWriteFixed(char* at, double value, int decimals)
{
    if (decimals < 0 || decimals > 9) decimals = decimals < 0 ? 0 : 9;
    const double magnitude = std::fabs(value);
    const double scaled = magnitude * kPowersOfTen[decimals];
    // NaN fails this test too.
    if (!(scaled < kFastLimit)) return writeGeneral(at, value, decimals);
    // nearbyint without the library call: below 2^52 adding 2^52 leaves no fraction bits,
    // so the sum is rounded to an integer as the current mode rounds.
    const double nearest = (scaled + kTwoTo52) - kTwoTo52;
    const double offset = scaled - nearest;  // exact: the two are within one of each other
    // The exact product differs from `scaled` by at most half its ulp, which is at most
    // scaled * 2^-53. Rounding the product to the nearest integer is plain unless that much
    // could bring it near a half: then the general conversion decides, ties and all.
    if (std::fabs(offset) + scaled * kTwoToMinus53 >= 0.4999) return writeGeneral(at, value, decimals);
    if (std::signbit(value)) *at++ = '-';
    const uint64_t digits = static_cast<uint64_t>(nearest);
    switch (decimals) {
        case 0: return writeScaled<0>(at, digits);
        case 1: return writeScaled<1>(at, digits);
        case 2: return writeScaled<2>(at, digits);
        case 3: return writeScaled<3>(at, digits);
        case 4: return writeScaled<4>(at, digits);
        case 5: return writeScaled<5>(at, digits);
        case 6: return writeScaled<6>(at, digits);
        case 7: return writeScaled<7>(at, digits);
        case 8: return writeScaled<8>(at, digits);
        default: return writeScaled<9>(at, digits);
    }
}

char* zmWriteUnsigned(char* at, unsigned long long value)
{
    const unsigned count = digitCount(value);
    if (value <= UINT32_MAX) {
        writeDigitsBefore(at + count, static_cast<uint32_t>(value));
    } else {
        writeDigitsBefore(at + count, static_cast<uint64_t>(value));
    }
    return at + count;
}

char* zmWriteSigned(char* at, long long value)
{
    if (value >= 0) return zmWriteUnsigned(at, static_cast<unsigned long long>(value));
    *at++ = '-';
    // Negated as unsigned, which the most negative value survives.
    return zmWriteUnsigned(at, 0ull - static_cast<unsigned long long>(value));
}

void zmAppendUnsigned(std::string& out, unsigned long long value)
{
    char buf[kZmUnsignedTextMax];
    out.append(buf, static_cast<size_t>(zmWriteUnsigned(buf, value) - buf));
}

void zmAppendSigned(std::string& out, long long value)
{
    char buf[kZmSignedTextMax];
    out.append(buf, static_cast<size_t>(zmWriteSigned(buf, value) - buf));
}

void zmAppendFixed(std::string& out, double value, int decimals)
{
    char buf[kZmFixedTextMax];
    out.append(buf, static_cast<size_t>(zmWriteFixed(buf, value, decimals) - buf));
}

namespace {

constexpr uint64_t kTwoTo53 = 9007199254740992ull;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits with at most one point and no exponent, read as an integer and a count of
// decimals. Both are exact doubles when the integer is at most 2^53 and there are at most
// 22 decimals, and then one division rounds as strtod does. False for anything else.
bool readShortDecimal(const char* p, double& value)
{
    uint64_t digits = 0;
    int decimals = 0;
    for (; isDigit(*p); ++p) {
        if (digits > kTwoTo53) return false;
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
    }
    if (*p == '.') {
        for (++p; isDigit(*p); ++p) {
            if (digits > kTwoTo53 || decimals == 22) return false;
            digits = digits * 10 + static_cast<unsigned>(*p - '0');
            ++decimals;
        }
    }
    if (*p == 'e' || *p == 'E' || digits > kTwoTo53) return false;
    value = static_cast<double>(digits) / kPowersOfTen[decimals];
    return true;
}

}  // namespace

double zmParseDouble(const char* text)
{
    const char* digits = text[0] == '-' ? text + 1 : text;
    const bool plain = digits[0] >= '0' && digits[0] <= '9' &&
                       !(digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'));
    if (plain) {
        double value = 0;
        if (readShortDecimal(digits, value)) return digits == text ? value : -value;
        const auto result = std::from_chars(text, text + strlen(text), value);
        if (result.ec == std::errc()) return value;
    }
    return strtod(text, nullptr);
}
