// Numbers to and from text on the job model's state-change path: the appenders build state SQL
// and activity lines, the reader takes a blade's exit figures. Each gives exactly what the C
// library call it names gives, in the C locale the engine runs in, without the library's
// format parsing and multi-precision arithmetic in the common cases.
//
// The writers put the same text at `at` (no NUL) and return its end. They never write more
// than the maximum lengths below, so a buffer sized from them needs no check per number.
//
// Free functions; no state, any thread.
#pragma once

#include <cstddef>
#include <string>

// The longest texts of the writers: ULLONG_MAX, LLONG_MIN, and -DBL_MAX with 9 decimals
// (309 digits before the point).
constexpr size_t kZmUnsignedTextMax = 20;
constexpr size_t kZmSignedTextMax = 20;
constexpr size_t kZmFixedTextMax = 1 + 309 + 1 + 9;

// "%llu" (and "%u" of any unsigned value).
char* zmWriteUnsigned(char* at, unsigned long long value);
// "%lld" (and "%d" of any int).
char* zmWriteSigned(char* at, long long value);
// "%.<decimals>lf" for decimals 0 to 9: the exact value rounded to nearest, ties to even;
// "-" before a negative value (also -0.0), "inf" and "nan" as printf writes them.
char* zmWriteFixed(char* at, double value, int decimals);

// The writers' texts appended to `out`.
void zmAppendUnsigned(std::string& out, unsigned long long value);
void zmAppendSigned(std::string& out, long long value);
void zmAppendFixed(std::string& out, double value, int decimals);

// strtod(text, nullptr): a plain decimal number is read directly, anything else (blanks, "+",
// hexadecimal, "inf", "nan", out of range) by strtod itself.
double zmParseDouble(const char* text);
