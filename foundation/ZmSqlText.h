// Number appenders for the texts the job model builds on every state change (state SQL and
// activity lines). Each gives exactly the bytes of the snprintf conversion it names, in the C
// locale the engine runs in, without printf's parsing and multi-precision arithmetic.
//
// Free functions on the caller's string; no state, any thread.
#pragma once

#include <string>

// "%llu" (and "%u" of any unsigned value).
void zmAppendUnsigned(std::string& out, unsigned long long value);
// "%lld" (and "%d" of any int).
void zmAppendSigned(std::string& out, long long value);
// "%.<decimals>lf" for decimals 0 to 9: the exact value rounded to nearest, ties to even;
// "-" before a negative value (also -0.0), "inf" and "nan" as printf writes them.
void zmAppendFixed(std::string& out, double value, int decimals);
