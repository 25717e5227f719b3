// The idle-blade wake cache: recording refused blades, their ranking and expiry, the size
// cap, wake cycles to "asyncAction" and spooling-host wakes to "bladeTrack", size 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdUDIentry.h"
#include "support/JobModelHarness.h"

namespace {

// Keeps the wake requests queued to it as their payloads; any other request is a failure.
class WakeCapture : public zmtest::CapturingHandler {
public:
    using CapturingHandler::CapturingHandler;
    // Hides the base class's Drain so that a wrong request type fails at the point of draining.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value; the payloads
    // are returned even after a mismatch.
    std::vector<std::string> Drain()
    {
        std::vector<VrdRequest::VrdRequestType> types;
        std::vector<std::string> out = CapturingHandler::Drain(&types);
        for (VrdRequest::VrdRequestType type : types) EXPECT_EQ(type, VrdRequest::VrdReqWakeUDI);
        return out;
    }
};

using Hosts = std::vector<std::string>;

// One refused blade: "10.0.0.<n>:9005" with its udi text, refused at second t.
struct Refusal {
    int n;
    // Kept as text because it goes into the query string as it stands; "" gives a request with an
    // empty udi parameter.
    const char* udi;
    long t;
};

// Must give the same text as a recorded entry's hostInfo, so the address pattern and port 9005
// here have to match what Record puts in the request.
std::string host(int n)
{
    return "10.0.0." + std::to_string(n) + ":9005";
}

// The tests share one editor, while the two capturing handlers belong to the fixture object. SetUp
// therefore points the editor at them and TearDown takes them away again before they are
// destroyed.
class WakeCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        editor.asyncShipper = &async;
        editor.bladeCatalogWithoutEngine = &catalog;
        Configure(50, 5, 4);
    }
    void TearDown() override
    {
        // Cleared first: the editor outlives this fixture, and a pointer left here would dangle
        // once async and catalog are gone.
        editor.asyncShipper = nullptr;
        editor.bladeCatalogWithoutEngine = nullptr;
        JxScopedLock hold(editor.jobSetLock);
        editor.wakeSet.clear();
    }

    // Starts a case afresh, with an empty cache and the wake clocks back at 0, so cases in one
    // test do not affect each other. The casts narrow: wakes and interval must fit in 0 to 255.
    void Configure(int size, int wakes, int interval)
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.wakeSet.clear();
        editor.udiCacheSize = static_cast<int16_t>(size);
        editor.udiWakesPerCycle = static_cast<uint8_t>(wakes);
        editor.udiCycleInterval = static_cast<uint8_t>(interval);
        // With the last cycle at 0 and an interval of 4, a cycle is refused at second 3 and due at
        // second 4.
        editor.lastWakeCycle = editor.lastHostWake = 0;
        editor.lastWokenHost.clear();
    }

    void Record(const Refusal& r)
    {
        std::string query = std::string("q=nextcmd&udi=") + r.udi;
        VrdRequest request("/task", query.c_str(), 0, nullptr);
        request.SetPeerInfo("blade", ("10.0.0." + std::to_string(r.n)).c_str(), 9005);
        // The quarter second shows that entries keep whole seconds: a refusal at 150.25 is stored
        // with time 150.
        request.handlingTime = static_cast<double>(r.t) + 0.25;
        JxScopedLock hold(editor.jobSetLock);
        editor.RecordAvailableByUDI(&request);
    }

    // Lists the hosts in the set's own order, best first, so a comparison with it checks rank as
    // well as membership.
    Hosts Cached()
    {
        Hosts out;
        JxScopedLock hold(editor.jobSetLock);
        for (const VrdUDIentry& e : editor.wakeSet) out.push_back(e.hostInfo);
        return out;
    }

    // A null job asks for an idle-blade cycle alone; a job also brings in its spooling host. The
    // result is the number of idle blades woken, or the interval when the next cycle is not due
    // yet.
    int Release(VrdJob* job, long now)
    {
        JxScopedLock hold(editor.jobSetLock);
        return editor.releaseTheHoundsByUDI(job, now);
    }

    std::unique_ptr<VrdJob> JobFrom(const char* spoolHost, const char* spoolAddr)
    {
        auto job = zmtest::BuildJob("{\"jid\": 7}", "{}", "[]", 0);
        job->spoolHost = spoolHost;
        job->spoolAddr = spoolAddr;
        return job;
    }

    VrdQueueEditor& editor = zmtest::QueueEditor();
    WakeCapture async{"asyncAction"};
    WakeCapture catalog{"bladeTrack"};
};

TEST_F(WakeCache, RankingExpiryAndCap)
{
    struct Case {
        const char* name;
        int size;
        std::vector<Refusal> refusals;
        Hosts ranked;
    };
    // Age is measured against the newest refusal: with one at 401, the entry from 100 is 301
    // seconds old and goes, while at 400 it is exactly 300 and stays. For the cap of 2, UDIs 3, 1
    // and 2 arrive in turn and the third pushes out the 1. When UDI and second are both equal, the
    // host text decides.
    const Case cases[] = {
        {"UDIs within 1e-6 rank by time, newer first", 50,
         {{1, "1.0", 100}, {2, "1.0000005", 101}}, {host(2), host(1)}},
        {"... also when the higher UDI is older", 50,
         {{1, "1.0", 101}, {2, "1.0000005", 100}}, {host(1), host(2)}},
        {"a higher UDI ranks first", 50, {{1, "2", 101}, {2, "3", 100}}, {host(2), host(1)}},
        {"no udi counts as 0", 50, {{1, "", 101}, {2, "0.5", 100}}, {host(2), host(1)}},
        {"a blade refused again is in once, with its new UDI", 50,
         {{1, "1", 100}, {2, "2", 100}, {1, "3", 150}}, {host(1), host(2)}},
        {"... and a lower new UDI moves it down", 50,
         {{1, "5", 100}, {2, "2", 100}, {1, "1", 150}}, {host(2), host(1)}},
        {"two blades with one UDI in one second are both kept", 50,
         {{2, "1", 100}, {1, "1", 100}}, {host(1), host(2)}},
        {"older than 300 seconds leaves", 50, {{1, "5", 100}, {2, "1", 401}}, {host(2)}},
        {"exactly 300 seconds stays", 50, {{1, "5", 100}, {2, "1", 400}}, {host(1), host(2)}},
        {"the lowest leaves past the size", 2,
         {{1, "3", 100}, {2, "1", 100}, {3, "2", 100}}, {host(1), host(3)}},
        {"a new blade below a full cache is not kept", 2,
         {{1, "3", 100}, {2, "2", 100}, {3, "1", 100}}, {host(1), host(2)}},
        {"size 0 records nothing", 0, {{1, "3", 100}, {2, "1", 100}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.size, 5, 4);
        for (const Refusal& r : c.refusals) Record(r);
        EXPECT_EQ(Cached(), c.ranked);
    }

    // The re-entered blade carries its latest UDI and second.
    Configure(50, 5, 4);
    Record({1, "1", 100});
    Record({1, "3", 150});
    JxScopedLock hold(editor.jobSetLock);
    ASSERT_EQ(editor.wakeSet.size(), 1u);
    EXPECT_FLOAT_EQ(editor.wakeSet.begin()->udi, 3.0f);
    EXPECT_EQ(editor.wakeSet.begin()->time, 150);
}

// Each pair is within 1e-6 of the next, the ends are not: a "within 1e-6, then newer first"
// order would be a cycle here (seconds 10, 5 and 0 after some start). The order must not
// depend on the arrival order.
TEST_F(WakeCache, NearEqualChainHasOneOrder)
{
    // By tolerance alone, 1 would beat 2 and 2 would beat 3 as the newer one, yet 3 would beat 1
    // because their UDIs differ by 1.6e-6.
    std::vector<Refusal> chain = {{1, "1.0", 1010}, {2, "1.0000008", 1005}, {3, "1.0000016", 1000}};
    // next_permutation reaches all six orders only when it starts from the sorted one, under the
    // same comparison.
    std::sort(chain.begin(), chain.end(), [](const Refusal& a, const Refusal& b) { return a.n < b.n; });
    const Hosts expected = {host(3), host(2), host(1)};
    do {
        Configure(50, 5, 4);
        for (const Refusal& r : chain) Record(r);
        EXPECT_EQ(Cached(), expected) << "first " << chain[0].n << chain[1].n << chain[2].n;
    } while (std::next_permutation(chain.begin(), chain.end(),
                                   [](const Refusal& a, const Refusal& b) { return a.n < b.n; }));

    for (const Refusal& a : chain) {
        for (const Refusal& b : chain) {
            VrdUDIentry ea(host(a.n).c_str(), strtof(a.udi, nullptr), a.t);
            VrdUDIentry eb(host(b.n).c_str(), strtof(b.udi, nullptr), b.t);
            // An ordered set needs this of its comparison: two entries never both come first, and
            // different blades are never equal, or one would be dropped as a duplicate. An entry
            // against itself must give false both ways.
            EXPECT_FALSE(udiCompare(ea, eb) && udiCompare(eb, ea)) << a.n << " " << b.n;
            EXPECT_EQ(udiCompare(ea, eb) || udiCompare(eb, ea), a.n != b.n) << a.n << " " << b.n;
        }
    }
}

TEST_F(WakeCache, CyclesWakeTheBestOnAsyncAction)
{
    struct Case {
        const char* name;
        int wakes;
        int cached;       // blades 1..cached with UDI = their number
        long now;         // last cycle at 0, interval 4
        // Blades woken, except in the case within the interval, where it is the interval itself,
        // 4, although three blades are cached.
        int result;
        Hosts woken;
        size_t left;
    };
    const Case cases[] = {
        {"three cached, five per cycle: all woken, cache empty", 5, 3, 10, 3,
         {host(3), host(2), host(1)}, 0},
        {"two per cycle: the best two", 2, 3, 10, 2, {host(3), host(2)}, 1},
        {"within the interval: none", 5, 3, 3, 4, {}, 3},
        {"the interval reached: a cycle", 5, 1, 4, 1, {host(1)}, 0},
        {"zero wakes per cycle", 0, 3, 10, 0, {}, 3},
        {"empty cache", 5, 0, 10, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(50, c.wakes, 4);
        // The temporary string lives until Record returns, which is long enough because Record
        // copies the text into its query.
        for (int n = 1; n <= c.cached; ++n) Record({n, std::to_string(n).c_str(), 1});
        EXPECT_EQ(Release(nullptr, c.now), c.result);
        EXPECT_EQ(async.Drain(), c.woken);
        EXPECT_EQ(catalog.Drain(), Hosts{});
        EXPECT_EQ(Cached().size(), c.left);
        JxScopedLock hold(editor.jobSetLock);
        // The clock moves only when a blade was woken: with zero wakes per cycle or an empty cache
        // it stays at 0 although second 10 was due.
        EXPECT_EQ(editor.lastWakeCycle, c.woken.empty() ? 0 : c.now);
    }

    // The next cycle waits for the interval from the last one that woke a blade.
    Configure(50, 1, 4);
    Record({1, "1", 1});
    Record({2, "2", 1});
    EXPECT_EQ(Release(nullptr, 10), 1);
    // 13 - 10 is 3, short of the interval, so blade 1 stays cached; at 14 the difference is 4 and
    // it is woken.
    EXPECT_EQ(Release(nullptr, 13), 4);
    EXPECT_EQ(async.Drain(), Hosts{host(2)});
    EXPECT_EQ(Release(nullptr, 14), 1);
    EXPECT_EQ(async.Drain(), Hosts{host(1)});
}

TEST_F(WakeCache, SpoolingHostWakesGoToTheBladeRegistry)
{
    Configure(50, 5, 4);
    // Two jobs with one spooling host, to show that the host, not the job, decides whether a wake
    // is repeated.
    auto a1 = JobFrom("spoolA", "10.1.0.1");
    auto a2 = JobFrom("spoolA", "10.1.0.1");
    auto b = JobFrom("spoolB", "10.1.0.2");
    struct Step {
        const char* name;
        VrdJob* job;
        long now;
        Hosts catalogWakes;
    };
    // The interval holds back a repeat for the host woken last. At 104 spoolA is woken just one
    // second after the previous wake, because that one went to spoolB; at 108 it is the last host
    // itself and needs the full 4 seconds.
    const Step steps[] = {
        {"first job of a host", a1.get(), 100, {"spoolA/10.1.0.1"}},
        {"same host within the interval: no wake", a2.get(), 103, {}},
        {"another host: a wake", b.get(), 103, {"spoolB/10.1.0.2"}},
        {"back to the first host: a wake", a2.get(), 104, {"spoolA/10.1.0.1"}},
        {"same host once the interval passed", a1.get(), 108, {"spoolA/10.1.0.1"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Release(s.job, s.now);
        EXPECT_EQ(catalog.Drain(), s.catalogWakes);
    }
    EXPECT_EQ(async.Drain(), Hosts{});  // nothing cached, so no cycle wakes

    // A job and a due cycle: the host through the registry, the idle blade on asyncAction.
    Record({1, "1", 100});
    // The result counts the idle blade alone, not the host wake sent in the same call. The entry
    // from 100 is 20 seconds old, well within its 300.
    EXPECT_EQ(Release(b.get(), 120), 1);
    EXPECT_EQ(catalog.Drain(), Hosts{"spoolB/10.1.0.2"});
    EXPECT_EQ(async.Drain(), Hosts{host(1)});
}

TEST_F(WakeCache, SizeZeroWakesNothing)
{
    Configure(50, 5, 4);
    Record({1, "1", 100});
    {
        JxScopedLock hold(editor.jobSetLock);
        // Set directly rather than through Configure, which would empty the cache: blade 1 has to
        // be there for the test to show that it is not woken.
        editor.udiCacheSize = 0;
    }
    auto job = JobFrom("spoolA", "10.1.0.1");
    Record({2, "2", 100});
    EXPECT_EQ(Release(job.get(), 100), 0);
    EXPECT_EQ(Release(nullptr, 200), 0);
    {
        JxScopedLock hold(editor.jobSetLock);
        // Called directly, past releaseTheHoundsByUDI, for both destinations: size 0 must stop a
        // wake here as well.
        editor.SendOneWake("10.0.0.9:9005", nullptr, false);
        editor.SendOneWake("spoolA/10.1.0.1", nullptr, true);
    }
    EXPECT_EQ(catalog.Drain(), Hosts{});
    EXPECT_EQ(async.Drain(), Hosts{});
    EXPECT_EQ(Cached(), Hosts{host(1)});  // recording stopped too
}

}  // namespace
