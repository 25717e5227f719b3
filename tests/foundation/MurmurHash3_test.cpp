#include "foundation/MurmurHash3.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The algorithm's published verification: hash keys {}, {0}, {0,1}, ... {0..254} with seed
// 256 - i, hash the concatenated results with seed 0, read the first 4 bytes little-endian.
TEST(MurmurHash3, PublishedVerificationValue)
{
    uint8_t key[256];
    uint8_t hashes[256 * 16];
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        MurmurHash3_x64_128(key, i, 256 - i, &hashes[i * 16]);
    }
    uint8_t final[16];
    MurmurHash3_x64_128(hashes, sizeof hashes, 0, final);
    uint32_t verification = final[0] | (final[1] << 8) | (final[2] << 16) | (uint32_t(final[3]) << 24);
    EXPECT_EQ(verification, 0x6384BA69u);
}

}  // namespace
