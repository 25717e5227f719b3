/*
 * Checks number formatting and parsing against the C library: doubles and integers must give the
 * same bytes as snprintf, and parsed doubles the same bits as strtod. Small helpers make the
 * expected text and the two results compared with it, one appended to a string and one written
 * into a caller's buffer. Listed edge values come first, then generated ones from fixed seeds, so
 * a failure repeats on the next run.
 */
#include "foundation/ZmNumberText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string printfFixed(double value, int decimals)
{
    // The longest text asked for here is the lowest double with 9 decimals: a sign, 309 digits, a
    // point and 9 digits, 320 characters in all.
    char buf[512];
    snprintf(buf, sizeof buf, "%.*lf", decimals, value);
    return buf;
}

std::string appendedFixed(double value, int decimals)
{
    std::string out = "x";  // appends after what is there
    zmAppendFixed(out, value, decimals);
    // Dropping one character leaves just the number. Had the call replaced the string instead of
    // appending, the number's own first character would be lost and the comparison would fail.
    return out.substr(1);
}

// The writer's text; an overrun past its documented maximum shows as a text with "#" in it.
std::string writtenFixed(double value, int decimals)
{
    // The extra byte is a guard: it must still hold '#' after the call, even when the text has the
    // maximum length.
    char buf[kZmFixedTextMax + 1];
    memset(buf, '#', sizeof buf);
    char* end = zmWriteFixed(buf, value, decimals);
    // Both tests are needed: the returned end shows a text reported as too long, and the guard
    // byte shows a write past the maximum that the returned end does not admit.
    if (end > buf + kZmFixedTextMax || buf[kZmFixedTextMax] != '#') return "#overrun";
    return std::string(buf, end);
}

TEST(ZmAppendFixed, SameBytesAsPrintfForEdgeValues)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double value;
    };
    // A tie is a value stored exactly halfway between two results, which printf rounds to the even
    // digit: 0.0625 with three decimals gives 0.062, but 0.1875 gives 0.188. Values such as 1.9995
    // have no exact double, so their rounding depends on which side the stored value lies. The
    // sign must survive rounding to zero: -0.0004 with three decimals is -0.000.
    const Case cases[] = {
        {"zero", 0.0},
        {"negative zero", -0.0},
        {"negative rounding to zero", -0.0004},
        {"negative", -1.5},
        {"negative time", -1700000000.25},
        {"a time", 1700000013.0},
        {"a time with millis", 1766214611.123},
        {"x.9995 below one", 0.9995},
        {"x.9995", 1.9995},
        {"x.9995 of a time", 1700000000.9995},
        {"x.99995", 999.99995},
        {"x.999995", 12.999995},
        {"x.0005", 2.0005},
        {"tie at three decimals", 0.0625},
        {"tie at four decimals", 0.03125},
        {"tie at five decimals", 0.015625},
        {"odd tie", 0.1875},
        {"half", 0.5},
        {"two and a half", 2.5},
        {"a tenth", 0.1},
        {"a third", 1.0 / 3.0},
        {"kilobytes", 2048.0 / 1024.0},
        {"scaled just below the fast limit", 1125899906842.623},
        {"scaled at the fast limit", 1125899906842.624},
        {"2^53", 9007199254740992.0},
        {"2^53 + 2", 9007199254740994.0},
        {"huge", 1e20},
        {"largest", std::numeric_limits<double>::max()},
        {"lowest", std::numeric_limits<double>::lowest()},
        {"smallest normal", std::numeric_limits<double>::min()},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
        {"infinity", inf},
        {"negative infinity", -inf},
        {"nan", nan},
        {"negative nan", -nan},
    };
    for (const Case& c : cases) {
        for (int decimals = 0; decimals <= 9; ++decimals) {
            const std::string want = printfFixed(c.value, decimals);
            EXPECT_EQ(appendedFixed(c.value, decimals), want) << c.name << " with " << decimals << " decimals";
            EXPECT_EQ(writtenFixed(c.value, decimals), want) << c.name << " with " << decimals << " decimals";
        }
    }
}

// Values from every magnitude the engine formats, and their neighbours one ulp away, where
// a rounding slip would show.
TEST(ZmAppendFixed, SameBytesAsPrintfOverASweep)
{
    uint64_t state = 0x9e3779b97f4a7c15ull;
    int mismatches = 0;
    // The limit is tested only between values, and one value makes 3 * 4 * 2 = 24 comparisons, so
    // a run can report up to 33 failures before it stops.
    for (int i = 0; i < 60000 && mismatches < 10; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits divided by 2^53 give a double in [0, 1) without rounding.
        const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
        const int exponent = static_cast<int>((state >> 3) % 26) - 8;  // 1e-8 to 1e17
        // As an example of the snap below, 12.3456 becomes floor(12345.6) + 0.5 = 12345.5, divided
        // by 1000 is 12.3455, an edge for three decimals.
        double value = unit * std::pow(10.0, exponent);
        // Many texts are times and sizes near a rounding edge: snap some to x.yyy5.
        if (i % 3 == 0) value = (std::floor(value * 1000.0) + 0.5) / 1000.0;
        if (i % 7 == 0) value = -value;
        for (double v : {value, std::nextafter(value, HUGE_VAL), std::nextafter(value, -HUGE_VAL)}) {
            for (int decimals : {2, 3, 4, 5}) {
                const std::string want = printfFixed(v, decimals);
                for (const std::string& got : {appendedFixed(v, decimals), writtenFixed(v, decimals)}) {
                    if (got == want) continue;
                    ++mismatches;
                    ADD_FAILURE() << "%." << decimals << "lf of " << std::hexfloat << v << ": " << got
                                  << " instead of " << want;
                }
            }
        }
    }
}

TEST(ZmAppendInteger, SameBytesAsPrintf)
{
    std::vector<unsigned long long> unsignedCases = {0, 1, 9, 10, 4294967295ull, 4294967296ull,
                                                     ULLONG_MAX};
    // Each digit count's edges.
    for (unsigned long long p = 10; p <= 10000000000000000000ull; p *= 10) {
        unsignedCases.insert(unsignedCases.end(), {p - 1, p, p + 1});
        // Stops after 10^19, the largest power of ten that fits. Another multiplication would wrap
        // to 7766279631452241920, which still passes the loop condition.
        if (p > ULLONG_MAX / 10) break;
    }
    for (unsigned long long v : unsignedCases) {
        char buf[32];
        snprintf(buf, sizeof buf, "%llu", v);
        std::string out = "(";
        zmAppendUnsigned(out, v);
        EXPECT_EQ(out, std::string("(") + buf);
        char written[kZmUnsignedTextMax];
        // The writer's result is read up to the returned end, so the buffer needs room for the
        // digits but not for a terminator.
        EXPECT_EQ(std::string(written, zmWriteUnsigned(written, v)), buf);
    }
    // LLONG_MIN matters because its magnitude does not fit in a long long, so a plain negation
    // would overflow.
    const long long signedCases[] = {0, -1, 1, INT_MIN, INT_MAX, LLONG_MIN, LLONG_MAX};
    for (long long v : signedCases) {
        char buf[32];
        snprintf(buf, sizeof buf, "%lld", v);
        std::string out = "(";
        zmAppendSigned(out, v);
        EXPECT_EQ(out, std::string("(") + buf);
        char written[kZmSignedTextMax];
        EXPECT_EQ(std::string(written, zmWriteSigned(written, v)), buf);
    }
}

TEST(ZmParseDouble, SameValueAsStrtod)
{
    // Covers what strtod does at the edges of a number: "1e+" and "12.5abc" stop at the last valid
    // part and give 1 and 12.5, "0x1p-2" is 0.25, "1e400" becomes infinity, and a text without a
    // number gives 0.
    const char* const cases[] = {
        "0", "-0", "2048", "11.5", "0.5", "12.5", "-3.25", "1700000013.123", "007", "00x5",
        "1e5", "1E5", "1.e5", "1.5e+3", "2.5e-3", "1e", "1e+", "12.5abc", "1_000", "3.",
        "0.1", "0.30000000000000004", "9007199254740993", "1.7976931348623157e308",
        "1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072014e-308",
        "123456789012345678901234567890", ".5", "-.5", "+2", " 7", "\t8", "0x1A", "-0x10",
        "0x1p-2", "inf", "-INF", "infinity", "nan", "NaN(12)", "-", "", "abc", "--1", "-x",
    };
    for (const char* text : cases) {
        const double want = strtod(text, nullptr);
        const double got = zmParseDouble(text);
        // Comparing bytes tells -0 from 0 and lets a NaN match an equal NaN, neither of which ==
        // would do.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
            << "\"" << text << "\": " << got << " instead of " << want;
    }
}

// Decimals of every length around the short form read without the library (digits up to
// 2^53, up to 22 decimals) and past it, from a fixed seed: the same value as strtod.
TEST(ZmParseDouble, RandomDecimalsAsStrtod)
{
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(seed >> 33);
    };
    int failures = 0;
    for (int i = 0; i < 20000 && failures < 5; ++i) {
        std::string text = next() % 4 == 0 ? "-" : "";
        const unsigned whole = 1 + next() % 18;
        for (unsigned d = 0; d < whole; ++d) text += static_cast<char>('0' + next() % 10);
        const unsigned decimals = next() % 26;
        // With no decimals a point is still added one time in eight, which yields texts such as
        // "123.".
        if (decimals > 0 || next() % 8 == 0) text += '.';
        for (unsigned d = 0; d < decimals; ++d) text += static_cast<char>('0' + next() % 10);
        const double want = strtod(text.c_str(), nullptr);
        const double got = zmParseDouble(text.c_str());
        if (std::memcmp(&got, &want, sizeof got) != 0) {
            ++failures;
            ADD_FAILURE() << "\"" << text << "\": " << got << " instead of " << want;
        }
    }
}

}  // namespace
