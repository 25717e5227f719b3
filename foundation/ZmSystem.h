// Machine and process figures for the statistics sampler and the dispatcher: processor
// count, load, memory, CPU and memory shares of the engine and its children, time in
// seconds, descriptor limit, thread id, and the system text of an error number.
//
// Cached figures are filled on first use (always with the same value) and then only read,
// so any thread may call these. ZmGetEngineResourceUsage keeps sampling state and is
// called from one thread at a time (the statistics sampler).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <vector>

// Sampling record of one group of processes.
struct ZmTrackedPidStuff {
    std::vector<int> pids;
    double lastSampleTime = 0;
    double lastUserTicks = 0;
    double lastSystemTicks = 0;
    double memShare = 0;
    double cpuShare = 0;
};

// Number of online processors, at least 1; cached.
int ZmGetProcessorCount();

// One-minute load average divided by the processor count.
float ZmGetNormalizedLoadAvg();

// Computes the total physical memory and page size once.
void ZmGetTotalPhysRAM();

// Fills the CPU and memory shares (fractions of the whole machine) of the engine and of
// the given children since the previous call; the first call gives CPU shares of 0.
void ZmGetEngineResourceUsage(int enginePid, std::vector<int>& childPids, double* engineCpu,
                              double* engineMem, double* childCpu, double* childMem);

// The given time, or now when null, in seconds.
double ZmGetTimeValAsDoubleSecs(const timeval* when);

// Soft limit on open descriptors.
int ZmGetMaxDescriptorLimit();

// Raises the soft limit on open descriptors to the hard limit; gives the soft limit it
// has afterwards (as ZmGetMaxDescriptorLimit does).
int ZmRaiseDescriptorLimit();

// Kernel thread id of the caller.
long ZmGetThreadID();

// Writes the system text of an error number into buffer (at most size - 1 bytes and a NUL).
void zmGetSystemErrText(int error, char* buffer, int size);
