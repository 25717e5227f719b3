// The engine's performance sampler: 19 series (host load, connections, dispatches, command
// backlogs, farm slots, engine and database processor and memory shares, inbox lengths) in
// one ring of samples, handed to the monitor as "/monitor&q=newperfstats" requests.
//
// One instance, made by the engine object's handler construction on the main thread and
// never destroyed while the engine runs. Threads:
//   - RecordEngineBacklogs: every shipper worker, at the start of each request it handles.
//   - UpdateStats / UpdateStatsWith / SampleToMonitor: the main thread only (the intake
//     loop, once per pass). The main thread is the ring's only writer.
//   - StatsSnapshot, GetSampleCount: the monitor's constructor (main thread, before the
//     first sample). StatsSnapshot reads the ring without a lock.
// Locks: the statistics lock guards the counters shared by the shippers and the main thread
// (assignments, assigner-queue and shipper-queue totals). It is a leaf: nothing else is
// taken while it is held. The pending total and count, the last connection total and the
// last sample time are the main thread's alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/JxMutex.h"

class VrdEventMaster;
class VrdRequest;

// The figures of one sample that come from outside the sampler: the blade registry, the
// queue editor, the job model and the host. UpdateStats gathers them from the engine;
// tests and other callers may supply them to UpdateStatsWith.
struct VrdStatsFigures {
    double loadAverage = 0.0;         // one-minute load per processor
    double assignedCmds = 0.0;        // commands running engine-wide
    double totalBacklog = 0.0;        // commands not finished
    double readyBacklog = 0.0;        // commands ready to run
    double farmSlots = 0.0;           // slots of all blades
    double farmSlotsInUse = 0.0;
    double engineCpu = 0.0;           // shares of the whole machine
    double engineMem = 0.0;
    double dbCpu = 0.0;               // the database server and its backends
    double dbMem = 0.0;
    double stateRecorderBacklog = 0.0;  // requests waiting in "stateRecorder"
    // The queue editor's request-loop counters since the previous sample.
    double qmSummedQueueLength = 0.0;
    double qmHandled = 0.0;
    double qmSummedLoadFigure = 0.0;
    double qmLoads = 0.0;
};

class VrdStatistics {
public:
    // The series, in ring order.
    enum Series : int {
        kDt, kEnla, kRtot, kAsn, kNrun, kNctot, kNcrdy, kNslot, kNsin, kTecpu, kTemem,
        kDbcpu, kDbmem, kDbcqn, kIqn, kSqn, kAqn, kQqn, kJqn, kSeriesCount
    };
    static const char* const kSeriesNames[kSeriesCount];
    static const char* const kSeriesFormats[kSeriesCount];
    // The path text of the sample request for the monitor.
    static const char kSampleRequestPath[];

    // parameters: samples kept per series (at least 1 is kept), seconds between samples
    // (0 to 65535), and non-zero to collect the database backends' pids at every sample
    // instead of once.
    VrdStatistics(int* parameters, int enginePid, int databasePid);
    ~VrdStatistics();
    VrdStatistics(const VrdStatistics&) = delete;
    VrdStatistics& operator=(const VrdStatistics&) = delete;

    // A shipper's report of a request it is about to handle: the assigner backlog the
    // request carries (counted once, then set to 0), whether it dispatched a command, and,
    // with countBacklog, the inbox length it was taken out at. Any thread.
    void RecordEngineBacklogs(VrdRequest* request, bool countBacklog);

    // Main thread, every intake pass. Returns a new internal request carrying a sample for
    // the monitor (owned by the caller) when one is due, else null. The first call always
    // samples; later ones once the interval has passed. Gathers the outside figures from
    // engine (may be null: they are 0).
    VrdRequest* UpdateStats(unsigned long pending, unsigned long long connectionTotal,
                            double now, VrdEventMaster* engine);
    // The same with the outside figures given; figures is read only when a sample is due.
    VrdRequest* UpdateStatsWith(unsigned long pending, unsigned long long connectionTotal,
                                double now, const VrdStatsFigures& figures);
    // UpdateStats, then hands a sample to the engine's monitor (FwdRequestToMonitor); true
    // when a sample was taken. Without an engine a sample is taken and freed.
    bool SampleToMonitor(unsigned long pending, unsigned long long connectionTotal, double now,
                         VrdEventMaster* engine);

    // Appends every series as JSON members: to full with all samples, oldest first, as a
    // list; to latest with the newest sample only. Both begin with two blanks (a reader
    // replaces the first with "{"), members are separated by ",\n", nothing closes them.
    void StatsSnapshot(std::string& full, std::string& latest) const;

    // Samples kept per series (the ring length).
    int GetSampleCount() const { return samplesPerSeries; }

    // The sampling interval in seconds.
    int GetSampleInterval() const { return sampleInterval; }

private:
    // Steps shared by UpdateStats and UpdateStatsWith: counts the pending figure and says
    // whether a sample is due, with the seconds since the previous one.
    bool sampleDue(unsigned long pending, double now, double* dt);
    // Reads the shared counters (and resets them), writes one sample and builds the request.
    VrdRequest* recordSample(unsigned long long connectionTotal, double now, double dt,
                             const VrdStatsFigures& figures);
    // The outside figures, from the engine's services (UpdateStats's own file).
    void gatherFigures(VrdEventMaster* engine, VrdStatsFigures& figures);

    double valueAt(int series, int slot) const {
        return ring[size_t(series) * size_t(samplesPerSeries) + size_t(slot)];
    }

    JxMutex lock{300};
    uint32_t assignmentCount GUARDED_BY(lock) = 0;
    uint64_t assignerQueueTotal GUARDED_BY(lock) = 0;
    uint32_t assignerQueueCount GUARDED_BY(lock) = 0;
    uint64_t shipperQueueTotal GUARDED_BY(lock) = 0;
    uint32_t shipperQueueCount GUARDED_BY(lock) = 0;
    // Main thread only.
    uint64_t lastConnectionTotal = 0;
    double lastSampleTime;
    uint64_t pendingTotal = 0;
    uint32_t pendingCount = 0;
    int enginePid;
    int databasePid;
    std::vector<int> measuredPids;
    uint16_t sampleInterval;
    bool firstSampleTaken = false;
    bool refreshBackends;
    int samplesPerSeries;
    std::vector<double> ring;  // kSeriesCount x samplesPerSeries, series by series
    int nextSlot = 0;
};
