// The number appenders of ZmNumberText.h.
#include "foundation/ZmNumberText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// Scaled values below this have an ulp of at most 1/8, so the rounding test below has room.
constexpr double kFastLimit = 1125899906842624.0;  // 2^50
constexpr double kTwoTo52 = 4503599627370496.0;

void appendGeneral(std::string& out, double value, int decimals)
{
    char buf[400];  // the largest double in fixed form with 9 decimals fits
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    out.append(buf, static_cast<size_t>(result.ptr - buf));
}

}  // namespace

void zmAppendUnsigned(std::string& out, unsigned long long value)
{
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(result.ptr - buf));
}

void zmAppendSigned(std::string& out, long long value)
{
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(result.ptr - buf));
}

void zmAppendFixed(std::string& out, double value, int decimals)
{
    if (decimals < 0 || decimals > 9) decimals = decimals < 0 ? 0 : 9;
    const double magnitude = std::fabs(value);
    const double scale = kPowersOfTen[decimals];
    const double scaled = magnitude * scale;
    // NaN fails this test too.
    if (!(scaled < kFastLimit)) {
        appendGeneral(out, value, decimals);
        return;
    }
    // magnitude * scale exactly is scaled + residual (the fused multiply-add's residual is
    // exact). Rounding it to the nearest integer is plain unless it lies near a half: then the
    // general conversion decides, ties and all.
    const double residual = std::fma(magnitude, scale, -scaled);
    // nearbyint without the library call: below 2^52 adding 2^52 leaves no fraction bits,
    // so the sum is rounded to an integer as the current mode rounds.
    const double nearest = (scaled + kTwoTo52) - kTwoTo52;
    const double offset = scaled - nearest;  // exact: the two are within one of each other
    if (std::fabs(offset) + std::fabs(residual) >= 0.4999) {
        appendGeneral(out, value, decimals);
        return;
    }
    // The digits of the scaled value, the point before the last `decimals` of them, and
    // zeros in front when the whole part would be empty.
    char digits[24];
    const char* digitsEnd =
        std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(nearest)).ptr;
    const size_t count = static_cast<size_t>(digitsEnd - digits);
    const size_t fraction = static_cast<size_t>(decimals);
    char buf[40];
    char* at = buf;
    if (std::signbit(value)) *at++ = '-';
    if (count <= fraction) {
        *at++ = '0';
        *at++ = '.';
        for (size_t i = count; i < fraction; ++i) *at++ = '0';
        memcpy(at, digits, count);
        at += count;
    } else {
        memcpy(at, digits, count - fraction);
        at += count - fraction;
        if (fraction > 0) {
            *at++ = '.';
            memcpy(at, digitsEnd - fraction, fraction);
            at += fraction;
        }
    }
    out.append(buf, static_cast<size_t>(at - buf));
}

double zmParseDouble(const char* text)
{
    const char* digits = text[0] == '-' ? text + 1 : text;
    const bool plain = digits[0] >= '0' && digits[0] <= '9' &&
                       !(digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'));
    if (plain) {
        double value = 0;
        const auto result = std::from_chars(text, text + strlen(text), value);
        if (result.ec == std::errc()) return value;
    }
    return strtod(text, nullptr);
}
