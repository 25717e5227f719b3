// MurmurHash3, x64 128-bit variant, bit for bit as the public reference computes it.
// Used for the command-category signature. Reentrant.
#pragma once

#include <cstdint>

// Writes the two 64-bit halves of the hash of key[0..length) to out (16 bytes, first
// half first, each in host byte order).
void MurmurHash3_x64_128(const void* key, int length, uint32_t seed, void* out);
