// VrdStatistics: the ring, the shippers' counters, one sample and its text for the monitor.
// Gathering the outside figures from the engine is in VrdStatistics_sample.cpp.
#include "engine/VrdStatistics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "engine/VrdRequest.h"
#include "foundation/ZmSystem.h"

// Keeps a ring of performance samples and renders it as JSON members for the monitor. Shippers add
// to shared counters under the lock. On the main thread sampleDue decides when to sample, and
// recordSample takes and clears the counters, writes one slot in every series and returns a
// request with the text. Names, formats, the Series enumeration and the values array are matched
// by index alone, so a change to one needs the same change in the others.
const char* const VrdStatistics::kSeriesNames[kSeriesCount] = {
    "dt",   "enla",  "rtot",  "asn",   "nrun",  "nctot", "ncrdy", "nslot", "nsin", "tecpu",
    "temem", "dbcpu", "dbmem", "dbcqn", "iqn",   "sqn",   "aqn",   "qqn",   "jqn",
};

// A missing entry would still compile and hand snprintf a null pointer. The whole-number formats
// round: a mean of 2.6 is shown as 3.
const char* const VrdStatistics::kSeriesFormats[kSeriesCount] = {
    "%.2lf", "%.2lf", "%.0lf", "%.0lf", "%.0lf", "%.0lf", "%.0lf", "%.0lf", "%.0lf", "%.2lf",
    "%.2lf", "%.2lf", "%.2lf", "%.0lf", "%.0lf", "%.0lf", "%.0lf", "%.0lf", "%.0lf",
};

const char VrdStatistics::kSampleRequestPath[] = "/monitor&q=newperfstats";

namespace {

double meanOf(double total, double count) { return count > 0 ? total / count : 0.0; }

void appendValue(std::string& out, const char* format, double value)
{
    char buf[512];  // "%.0lf" of the largest double needs 310
    int n = snprintf(buf, sizeof buf, format, value);
    if (n > 0) out.append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace

// parameters must hold three ints. The interval is clamped, so -5 becomes 0 and 70000 becomes
// 65535. samplesPerSeries has to stay declared before ring, whose size is computed from it.
VrdStatistics::VrdStatistics(int* parameters, int enginePid, int databasePid)
    : lastSampleTime(ZmGetTimeValAsDoubleSecs(nullptr) - 1.0),
      enginePid(enginePid),
      databasePid(databasePid),
      // A ring of no samples would be written past its end: keep at least one.
      sampleInterval(uint16_t(std::clamp(parameters[1], 0, 65535))),
      refreshBackends(parameters[2] != 0),
      samplesPerSeries(std::max(parameters[0], 1)),
      ring(size_t(kSeriesCount) * size_t(samplesPerSeries), 0.0)
{
    // Series 0 is dt, so slots not yet sampled show the set interval there, and 0 in the other
    // series.
    std::fill_n(ring.begin(), samplesPerSeries, double(sampleInterval));
}

VrdStatistics::~VrdStatistics() = default;

void VrdStatistics::RecordEngineBacklogs(VrdRequest* request, bool countBacklog)
{
    if (request == nullptr) return;
    JxScopedLock hold(lock);
    // A backlog of 0 is counted and lowers the mean (4 and 0 give 2); a negative one is left out.
    if (request->assignerBacklog >= 0) {
        assignerQueueTotal += uint64_t(request->assignerBacklog);
        ++assignerQueueCount;
        request->assignerBacklog = 0;
    }
    if (request->flags & kVrdReqDispatching) ++assignmentCount;
    // A request never taken from an inbox has no backlog to count.
    if (countBacklog && request->inboxBacklog >= 0) {
        shipperQueueTotal += uint64_t(request->inboxBacklog);
        ++shipperQueueCount;
    }
}

bool VrdStatistics::sampleDue(unsigned long pending, double now, double* dt)
{
    // Counted on every pass, due or not, so iqn is the mean over the passes since the previous
    // sample.
    pendingTotal += pending;
    ++pendingCount;

    const double sinceLast = now - lastSampleTime;
    if (!firstSampleTaken) {
        firstSampleTaken = true;
        *dt = std::max(sinceLast, 0.01);
        return true;
    }
    // With an interval of 5 and the last sample at 100.0, 104.9 is too early and 105.2 gives a dt
    // of 5.2. Only recordSample moves lastSampleTime, so it has to follow a true result.
    if (sinceLast < double(sampleInterval)) return false;
    *dt = sinceLast;
    return true;
}

VrdRequest* VrdStatistics::UpdateStatsWith(unsigned long pending,
                                           unsigned long long connectionTotal, double now,
                                           const VrdStatsFigures& figures)
{
    double dt = 0.0;
    if (!sampleDue(pending, now, &dt)) return nullptr;
    return recordSample(connectionTotal, now, dt, figures);
}

VrdRequest* VrdStatistics::recordSample(unsigned long long connectionTotal, double now,
                                        double dt, const VrdStatsFigures& figures)
{
    double newConnections, assignments, iqn, sqn, aqn;
    {
        // Reading and clearing under one hold keeps a shipper's report from falling between the
        // two and being lost.
        JxScopedLock hold(lock);
        // A total that went down gives 0 instead of a huge unsigned difference.
        newConnections = connectionTotal >= lastConnectionTotal
                             ? double(connectionTotal - lastConnectionTotal)
                             : 0.0;
        assignments = double(assignmentCount);
        iqn = meanOf(double(pendingTotal), double(pendingCount));
        sqn = meanOf(double(shipperQueueTotal), double(shipperQueueCount));
        aqn = meanOf(double(assignerQueueTotal), double(assignerQueueCount));
        lastSampleTime = now;
        lastConnectionTotal = connectionTotal;
        assignmentCount = 0;
        assignerQueueTotal = 0;
        assignerQueueCount = 0;
        shipperQueueTotal = 0;
        shipperQueueCount = 0;
        pendingTotal = 0;
        pendingCount = 0;
    }
    const double qqn = meanOf(figures.qmSummedQueueLength, figures.qmHandled);
    const double jqn = meanOf(figures.qmSummedLoadFigure, figures.qmLoads);

    const double values[kSeriesCount] = {
        dt,
        figures.loadAverage,
        newConnections,
        assignments,
        figures.assignedCmds,
        figures.totalBacklog,
        figures.readyBacklog,
        figures.farmSlots,
        figures.farmSlotsInUse,
        figures.engineCpu,
        figures.engineMem,
        figures.dbCpu,
        figures.dbMem,
        figures.stateRecorderBacklog,
        iqn,
        sqn,
        aqn,
        qqn,
        jqn,
    };
    // With 60 samples per series, series 2 at slot 5 is element 125.
    for (int s = 0; s < kSeriesCount; ++s)
        ring[size_t(s) * size_t(samplesPerSeries) + size_t(nextSlot)] = values[s];
    nextSlot = (nextSlot + 1) % samplesPerSeries;

    auto* request = new VrdRequest(kSampleRequestPath, nullptr, 0.0, nullptr);
    std::string latest;
    StatsSnapshot(request->payload, latest);
    request->requestText = std::move(latest);
    return request;
}

void VrdStatistics::StatsSnapshot(std::string& full, std::string& latest) const
{
    // nextSlot is already past the newest sample and points at the oldest, where the full list
    // starts. Adding the length first avoids -1: with 60 slots, 0 gives 59.
    const int newest = (nextSlot + samplesPerSeries - 1) % samplesPerSeries;
    for (int s = 0; s < kSeriesCount; ++s) {
        const char* prefix = s == 0 ? "" : ",\n";
        char head[64];
        int n = snprintf(head, sizeof head, "%s  \"%s\": ", prefix, kSeriesNames[s]);
        full.append(head, size_t(n));
        latest.append(head, size_t(n));
        full += '[';
        for (int i = 0; i < samplesPerSeries; ++i) {
            if (i > 0) full += ',';
            appendValue(full, kSeriesFormats[s], valueAt(s, (nextSlot + i) % samplesPerSeries));
        }
        full += ']';
        appendValue(latest, kSeriesFormats[s], valueAt(s, newest));
    }
}
