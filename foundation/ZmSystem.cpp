// Machine and process figures: processors, load, memory, resource shares, time, limits.
#include "foundation/ZmSystem.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Filled on first use, always with the same values, then only read.
std::atomic<uint64_t> gTotalPhysRAM{0};
// Stored before the total in ZmGetTotalPhysRAM, so a thread that finds a nonzero total also finds
// the page size set.
std::atomic<long> gPageSize{0};

int clockTicksPerSecond()
{
    // The static is initialised once, even when several threads arrive together, so sysconf is
    // asked a single time.
    static const int ticks = static_cast<int>(sysconf(_SC_CLK_TCK));
    return ticks;
}

// The engine itself and its tracked children; only the statistics sampler touches them.
ZmTrackedPidStuff gEnginePids;
ZmTrackedPidStuff gChildPids;

// Reads user ticks, system ticks and resident pages of one process; false when its stat
// file is missing, empty or short.
bool readProcStat(int pid, unsigned long* user, unsigned long* system, long* resident)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "rbe");
    if (!f)
        return false;
    char buf[2048];
    // One byte is held back for the terminator that strrchr and sscanf rely on. A read of nothing
    // leaves an empty string, which then fails the search for ')'.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name may hold blanks or parentheses: scan on from after its last ')'.
    const char* rest = strrchr(buf, ')');
    if (!rest)
        return false;
    unsigned long vsize = 0;
    // Starred conversions skip a field without counting it, so a complete line gives 4: both tick
    // counts, vsize and resident. A lower result means the text ended early.
    int got = sscanf(rest + 1,
                     " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %*u %lu %ld",
                     user, system, &vsize, resident);
    return got == 4;
}

// Process ticks are running totals, so the CPU share is the growth of the group's sum since the
// last sample, divided by the ticks all processors could have given in that time. With 4
// processors, 100 ticks a second and 10 seconds between samples, 4000 ticks were available; a
// growth of 400 gives 0.1.
void sampleGroup(ZmTrackedPidStuff& group)
{
    double now = ZmGetTimeValAsDoubleSecs(nullptr);
    double availableTicks =
        (now - group.lastSampleTime) * ZmGetProcessorCount() * clockTicksPerSecond();
    // Must be read before lastSampleTime is overwritten. Zero marks a group not sampled since
    // resetFigures, for which availableTicks spans the time since the epoch and must not be used.
    bool havePrevious = group.lastSampleTime != 0;
    group.lastSampleTime = now;

    double userTicks = 0, systemTicks = 0, residentPages = 0;
    for (int pid : group.pids) {
        unsigned long user = 0, system = 0;
        long resident = 0;
        // A process that has ended or cannot be read adds nothing; the rest of the group is still
        // counted.
        if (!readProcStat(pid, &user, &system, &resident))
            continue;
        userTicks += user;
        systemTicks += system;
        residentPages += resident;
    }

    uint64_t total = gTotalPhysRAM.load();
    // Pages times page size gives bytes: 262144 pages of 4096 bytes are 1 GiB, or 0.125 of an 8
    // GiB machine. A total of 0 means it could not be found out, and the share stays 0 instead of
    // dividing by it.
    group.memShare = total ? residentPages * gPageSize.load() / static_cast<double>(total) : 0;
    group.cpuShare = 0;
    if (havePrevious && availableTicks > 0)
        group.cpuShare =
            (userTicks + systemTicks - group.lastUserTicks - group.lastSystemTicks) / availableTicks;
    // Stored on the first sample too, where the sums serve as the baseline for the next one.
    group.lastUserTicks = userTicks;
    group.lastSystemTicks = systemTicks;
}

void resetFigures(ZmTrackedPidStuff& group)
{
    group.lastSampleTime = 0;
    group.lastUserTicks = 0;
    group.lastSystemTicks = 0;
    group.memShare = 0;
    group.cpuShare = 0;
}

}  // namespace

int ZmGetProcessorCount()
{
    static const int count = [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        // The fallback of 1 keeps callers that divide by the count away from zero.
        return n > 0 ? static_cast<int>(n) : 1;
    }();
    return count;
}

float ZmGetNormalizedLoadAvg()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 0.0f;
    // The kernel gives loads as fixed-point numbers with 16 fraction bits: 131072 is a load of
    // 2.0, which on 4 processors returns 0.5.
    float load = static_cast<float>(info.loads[0]) / 65536.0f;
    return load / static_cast<float>(ZmGetProcessorCount());
}

void ZmGetTotalPhysRAM()
{
    // The total doubles as the mark that the work is done. If sysinfo fails it stays 0, and a
    // later call tries again.
    if (gTotalPhysRAM.load() != 0)
        return;
    gPageSize.store(sysconf(_SC_PAGESIZE));
    struct sysinfo info;
    if (sysinfo(&info) == 0)
        gTotalPhysRAM.store(static_cast<uint64_t>(info.mem_unit) * info.totalram);
}

void ZmGetEngineResourceUsage(int enginePid, std::vector<int>& childPids, double* engineCpu,
                              double* engineMem, double* childCpu, double* childMem)
{
    // An empty pid list marks the first call. enginePid is used only then; later calls go on
    // sampling the pid stored here.
    if (gEnginePids.pids.empty()) {
        gEnginePids.pids.push_back(enginePid);
        resetFigures(gEnginePids);
        resetFigures(gChildPids);
        ZmGetTotalPhysRAM();
    }
    gChildPids.pids = childPids;
    sampleGroup(gEnginePids);
    sampleGroup(gChildPids);
    if (engineCpu)
        *engineCpu = gEnginePids.cpuShare;
    if (engineMem)
        *engineMem = gEnginePids.memShare;
    if (childCpu)
        *childCpu = gChildPids.cpuShare;
    if (childMem)
        *childMem = gChildPids.memShare;
}

double ZmGetTimeValAsDoubleSecs(const timeval* when)
{
    timeval now;
    if (!when) {
        gettimeofday(&now, nullptr);
        when = &now;
    }
    return when->tv_sec + when->tv_usec / 1000000.0;
}

int ZmGetMaxDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // An unlimited soft limit must not read as a negative count.
    return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

int ZmRaiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // Refused, the limit stays what it was.
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    return ZmGetMaxDescriptorLimit();
}

long ZmGetThreadID()
{
    return static_cast<long>(syscall(SYS_gettid));
}

void zmGetSystemErrText(int error, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return;
    char scratch[2048];
    // This form of strerror_r may return a fixed string and leave scratch untouched, so the
    // returned pointer is what must be read.
    const char* text = strerror_r(error, scratch, sizeof scratch);
    size_t length = strlen(text);
    // Longer text is cut to leave room for the NUL: with size 8, at most 7 bytes are copied.
    if (length > static_cast<size_t>(size - 1))
        length = size - 1;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}
