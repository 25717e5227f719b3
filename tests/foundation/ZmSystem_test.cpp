/*
 * Compares process and host figures with independent readings from getrlimit, getpid and
 * /proc/self/statm. The error text test covers a cut to a small buffer. The usage test samples
 * twice, because CPU shares are expected to be zero on the first call and to show work done since
 * then on the second.
 */
#include "foundation/ZmSystem.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

TEST(ZmSystem, Figures)
{
    EXPECT_GE(ZmGetProcessorCount(), 1);
    EXPECT_GE(ZmGetNormalizedLoadAvg(), 0.0f);
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(static_cast<rlim_t>(ZmGetMaxDescriptorLimit()), limit.rlim_cur);
    // On Linux the main thread's id equals the process id, so this holds only while tests run on
    // the main thread.
    EXPECT_EQ(ZmGetThreadID(), static_cast<long>(getpid()));
    timeval when{5, 500000};
    EXPECT_DOUBLE_EQ(ZmGetTimeValAsDoubleSecs(&when), 5.5);
    EXPECT_GT(ZmGetTimeValAsDoubleSecs(nullptr), 1.6e9);
}

TEST(ZmSystem, SystemErrText)
{
    char text[64];
    zmGetSystemErrText(ENOENT, text, sizeof text);
    EXPECT_STREQ(text, "No such file or directory");
    // Size 3 leaves room for two characters and the terminator, hence "No".
    zmGetSystemErrText(ENOENT, text, 3);
    EXPECT_STREQ(text, "No");
}

TEST(ZmSystem, ResourceUsageFirstCallThenCpu)
{
    std::vector<int> children = {999999999};  // no such process: skipped
    double engineCpu = -1, engineMem = -1, childCpu = -1, childMem = -1;
    ZmGetEngineResourceUsage(getpid(), children, &engineCpu, &engineMem, &childCpu, &childMem);
    EXPECT_EQ(engineCpu, 0);
    EXPECT_EQ(childCpu, 0);
    EXPECT_EQ(childMem, 0);

    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%ld %ld", &pages, &resident), 2);
    fclose(f);
    long total = sysconf(_SC_PHYS_PAGES);
    double expected = static_cast<double>(resident) / total;
    EXPECT_GT(engineMem, 0);
    // The resident set can change between the two readings, so half the expected value is allowed
    // either way.
    EXPECT_NEAR(engineMem, expected, expected * 0.5);

    // Burn some CPU so the second sample sees engine ticks.
    volatile double x = 0;
    double start = ZmGetTimeValAsDoubleSecs(nullptr);
    while (ZmGetTimeValAsDoubleSecs(nullptr) - start < 0.3)
        x = x + std::sqrt(x + 1);
    ZmGetEngineResourceUsage(0, children, &engineCpu, &engineMem, &childCpu, &childMem);
    EXPECT_GT(engineCpu, 0);
    EXPECT_LE(engineCpu, 1.01);
    EXPECT_EQ(childCpu, 0);
}

}  // namespace
