// The performance sampler: when samples are due, the 19 values of a sample from the
// shippers' counters, the intake figures and the outside figures, the ring's text for the
// monitor (oldest first, wrapping), and the sample request itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"

namespace {

struct Ring {
    explicit Ring(int samples, int interval = 15, int refresh = 0)
    {
        int parameters[3] = {samples, interval, refresh};
        stats = std::make_unique<VrdStatistics>(parameters, 1, 2);
    }
    // The newest values, or the whole ring.
    std::string latest() const
    {
        std::string full, last;
        stats->StatsSnapshot(full, last);
        return last;
    }
    std::string full() const
    {
        std::string all, last;
        stats->StatsSnapshot(all, last);
        return all;
    }
    // Takes a sample at now with the given figures; false when none was due.
    bool sample(double now, const VrdStatsFigures& figures = {}, unsigned long pending = 0,
                unsigned long long connections = 0)
    {
        VrdRequest* request = stats->UpdateStatsWith(pending, connections, now, figures);
        delete request;
        return request != nullptr;
    }
    std::unique_ptr<VrdStatistics> stats;
};

// A shipper's request carrying the given figures.
void record(VrdStatistics& stats, int64_t assignerBacklog, bool dispatching,
            int64_t inboxBacklog, bool countBacklog)
{
    VrdRequest request("/queue", nullptr, 0.0, nullptr);
    request.assignerBacklog = assignerBacklog;
    request.inboxBacklog = inboxBacklog;
    if (dispatching) request.flags |= kVrdReqDispatching;
    stats.RecordEngineBacklogs(&request, countBacklog);
    if (assignerBacklog >= 0) {
        EXPECT_EQ(request.assignerBacklog, 0) << "counted once";
    }
}

TEST(VrdStatistics, OneSampleGivesEverySeriesInOrder)
{
    Ring ring(2);
    record(*ring.stats, 4, true, 6, true);
    record(*ring.stats, -1, false, 100, false);  // neither assigner nor shipper figure

    VrdStatsFigures f;
    f.loadAverage = 0.5;
    f.assignedCmds = 3;
    f.totalBacklog = 10;
    f.readyBacklog = 4;
    f.farmSlots = 8;
    f.farmSlotsInUse = 2;
    f.engineCpu = 0.25;
    f.engineMem = 0.5;
    f.dbCpu = 0.75;
    f.dbMem = 1.5;
    f.stateRecorderBacklog = 7;
    f.qmSummedQueueLength = 9;
    f.qmHandled = 3;
    f.qmSummedLoadFigure = 12;
    f.qmLoads = 4;
    // The first sample is always taken; its interval is at least 0.01 s.
    VrdRequest* request = ring.stats->UpdateStatsWith(2, 5, 0.0, f);
    ASSERT_NE(request, nullptr);

    const std::string full =
        "  \"dt\": [15.00,0.01],\n  \"enla\": [0.00,0.50],\n  \"rtot\": [0,5],\n"
        "  \"asn\": [0,1],\n  \"nrun\": [0,3],\n  \"nctot\": [0,10],\n  \"ncrdy\": [0,4],\n"
        "  \"nslot\": [0,8],\n  \"nsin\": [0,2],\n  \"tecpu\": [0.00,0.25],\n"
        "  \"temem\": [0.00,0.50],\n  \"dbcpu\": [0.00,0.75],\n  \"dbmem\": [0.00,1.50],\n"
        "  \"dbcqn\": [0,7],\n  \"iqn\": [0,2],\n  \"sqn\": [0,6],\n  \"aqn\": [0,4],\n"
        "  \"qqn\": [0,3],\n  \"jqn\": [0,3]";
    const std::string latest =
        "  \"dt\": 0.01,\n  \"enla\": 0.50,\n  \"rtot\": 5,\n  \"asn\": 1,\n  \"nrun\": 3,\n"
        "  \"nctot\": 10,\n  \"ncrdy\": 4,\n  \"nslot\": 8,\n  \"nsin\": 2,\n"
        "  \"tecpu\": 0.25,\n  \"temem\": 0.50,\n  \"dbcpu\": 0.75,\n  \"dbmem\": 1.50,\n"
        "  \"dbcqn\": 7,\n  \"iqn\": 2,\n  \"sqn\": 6,\n  \"aqn\": 4,\n  \"qqn\": 3,\n"
        "  \"jqn\": 3";
    EXPECT_EQ(request->payload, full);
    EXPECT_EQ(request->requestText, latest);
    EXPECT_EQ(*request->path, "/monitor");
    EXPECT_STREQ(request->DictFind("q", ""), "newperfstats");
    EXPECT_EQ(request->engine, nullptr);
    EXPECT_EQ(ring.full(), full);
    EXPECT_EQ(ring.latest(), latest);
    delete request;
}

TEST(VrdStatistics, SamplesAreTakenOncePerInterval)
{
    // Each step: pass at `now` with `pending` connections being read and `connections`
    // accepted so far; whether it samples, and then the newest "dt", "rtot", "iqn", "asn",
    // "sqn" and "aqn". One dispatching request (assigner backlog 8, inbox backlog 2) is
    // recorded before every step.
    struct Step {
        const char* name;
        double now;
        unsigned long pending;
        unsigned long long connections;
        bool samples;
        const char* newest;
    } steps[] = {
        {"first pass samples", 0.0, 4, 10, true, "0.01 10 4 1 2 8"},
        {"before the interval no sample", 14.9, 6, 20, false, "0.01 10 4 1 2 8"},
        {"at the interval: means over both passes", 15.0, 10, 30, true, "15.00 20 8 2 2 8"},
        {"after a quiet minute", 75.0, 0, 90, true, "60.00 60 0 1 2 8"},
    };
    Ring ring(40);
    for (const Step& s : steps) {
        record(*ring.stats, 8, true, 2, true);
        EXPECT_EQ(ring.sample(s.now, {}, s.pending, s.connections), s.samples) << s.name;
        std::string latest = ring.latest();
        std::string got;
        for (const char* name : {"dt", "rtot", "iqn", "asn", "sqn", "aqn"}) {
            std::string key = std::string("\"") + name + "\": ";
            size_t at = latest.find(key) + key.size();
            if (!got.empty()) got += " ";
            got += latest.substr(at, latest.find_first_of(",", at) - at);
        }
        EXPECT_EQ(got, s.newest) << s.name;
    }
}

TEST(VrdStatistics, QuietPeriodGivesZeroMeans)
{
    Ring ring(3);
    ASSERT_TRUE(ring.sample(0.0));
    ASSERT_TRUE(ring.sample(20.0));
    const std::string latest = ring.latest();
    for (const char* member : {"\"asn\": 0,", "\"sqn\": 0,", "\"aqn\": 0,", "\"qqn\": 0,",
                               "\"jqn\": 0"})
        EXPECT_NE(latest.find(member), std::string::npos) << member << " in " << latest;
}

TEST(VrdStatistics, RingKeepsItsLengthOldestFirst)
{
    struct Case {
        const char* name;
        int ringLength;  // as configured
        int samples;     // taken 15 s apart, "nrun" = 1, 2, 3, ...
        int expectedCount;
        const char* nrun;
        const char* dt;
    } cases[] = {
        {"nothing sampled shows the initial values", 3, 0, 3, "[0,0,0]", "[15.00,15.00,15.00]"},
        {"partly filled", 3, 2, 3, "[0,1,2]", "[15.00,0.01,15.00]"},
        {"wrapped once: the oldest is overwritten", 3, 4, 3, "[2,3,4]", "[15.00,15.00,15.00]"},
        {"one sample per series, no commas", 1, 2, 1, "[2]", "[15.00]"},
        {"a length of 0 keeps one sample", 0, 1, 1, "[1]", "[0.01]"},
        {"a negative length keeps one sample", -5, 0, 1, "[0]", "[15.00]"},
    };
    for (const Case& c : cases) {
        Ring ring(c.ringLength);
        EXPECT_EQ(ring.stats->GetSampleCount(), c.expectedCount) << c.name;
        for (int i = 0; i < c.samples; ++i) {
            VrdStatsFigures f;
            f.assignedCmds = i + 1;
            ASSERT_TRUE(ring.sample(15.0 * i, f)) << c.name;
        }
        const std::string full = ring.full();
        EXPECT_NE(full.find(std::string("\"nrun\": ") + c.nrun + ",\n"), std::string::npos)
            << c.name << ": " << full;
        EXPECT_EQ(full.rfind(std::string("  \"dt\": ") + c.dt + ",\n", 0), 0u)
            << c.name << ": " << full;
    }
}

TEST(VrdStatistics, DefaultsKeepFortySamples)
{
    Ring ring(40);
    for (int i = 0; i <= 40; ++i) ASSERT_TRUE(ring.sample(15.0 * i));
    const std::string full = ring.full();
    const size_t open = full.find("\"rtot\": [");
    const std::string list = full.substr(open, full.find(']', open) - open);
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 39) << list;
    EXPECT_EQ(ring.stats->GetSampleInterval(), 15);
}

TEST(VrdStatistics, SampleWithoutEngineIsTakenAndFreed)
{
    Ring ring(4, 30);
    // The gathered figures come from the host and the job model; without an engine the
    // sample still carries them.
    EXPECT_TRUE(ring.stats->SampleToMonitor(0, 1, 0.0, nullptr));
    EXPECT_FALSE(ring.stats->SampleToMonitor(0, 1, 29.0, nullptr));
    VrdRequest* request = ring.stats->UpdateStats(0, 3, 30.0, nullptr);
    ASSERT_NE(request, nullptr);
    EXPECT_NE(request->requestText.find("\"rtot\": 2,"), std::string::npos)
        << request->requestText;
    delete request;
}

}  // namespace
