// Numbers to and from text on the job model's state-change path: the appenders build state SQL
// and activity lines, the reader takes a blade's exit figures. Each gives exactly what the C
// library call it names gives, in the C locale the engine runs in, without the library's
// format parsing and multi-precision arithmetic in the common cases.
//
// Free functions; no state, any thread.
#pragma once

#include <string>

// "%llu" (and "%u" of any unsigned value).
void zmAppendUnsigned(std::string& out, unsigned long long value);
// "%lld" (and "%d" of any int).
void zmAppendSigned(std::string& out, long long value);
// "%.<decimals>lf" for decimals 0 to 9: the exact value rounded to nearest, ties to even;
// "-" before a negative value (also -0.0), "inf" and "nan" as printf writes them.
void zmAppendFixed(std::string& out, double value, int decimals);
// strtod(text, nullptr): a plain decimal number is read directly, anything else (blanks, "+",
// hexadecimal, "inf", "nan", out of range) by strtod itself.
double zmParseDouble(const char* text);
