// The blade registry in process: registration and the "starting" renewal, snapshots (the
// 180 s rule, the interval, references, deep copies) and the registry's answers to wakes,
// nimby changes and the validation tick.
#include "dispatch/VrdBladeCatalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmdSnapshot.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"

// Drives a VrdBladeCatalog directly, with reports built by hand and times passed in as numbers, so
// no case waits on a clock. A report goes in through UpdateBladeCatalog or HandleRequest, and its
// effect is read from a snapshot, from the registry's own record or from the request's payload.
// The two peer classes reach the members this needs. Snapshots are counted by reference: a reader
// that gets one owes a DecRef, and the reader whose DecRef returns 0 must also delete it.
class VrdEventMasterTestPeer {
public:
    static void SetBladeTrack(VrdEventMaster* engine, VrdBladeCatalog* catalog)
    {
        engine->bladeTrack = catalog;
    }
};

class VrdBladeCatalogTestPeer {
public:
    // The lock covers the lookup alone. The pointer handed back still belongs to the registry, so
    // it is good until the record is erased or renewed; look it up again after either.
    static VrdBladeInfo* Find(VrdBladeCatalog& catalog, const std::string& key)
    {
        JxScopedLock hold(catalog.registryLock);
        auto it = catalog.registry.find(key);
        return it != catalog.registry.end() ? it->second.get() : nullptr;
    }
    // The boolean is half of the answer: the resolved address, or the error text, is left in
    // request->payload.
    static bool Resolve(VrdBladeCatalog& catalog, VrdRequest* request)
    {
        return catalog.resolveBladeAddress(request);
    }
    static void Collect(VrdBladeCatalog& catalog, VrdRequest* request, long timer)
    {
        catalog.collectActiveCmds(request, timer);
    }
    static void Erase(VrdBladeCatalog& catalog, const std::string& key)
    {
        // Same lock as Find. A pointer obtained from Find for this key must not be used
        // afterwards.
        JxScopedLock hold(catalog.registryLock);
        catalog.registry.erase(key);
    }
};

namespace {

using Peer = VrdBladeCatalogTestPeer;

std::unique_ptr<VrdRequest> Report(const std::string& query, const char* name,
                                   const char* addr = "10.0.3.17")
{
    auto request = std::make_unique<VrdRequest>("/btrack", query.c_str(), 0.0, nullptr);
    request->SetPeerInfo(name, addr, 0);
    return request;
}

// A fresh registry per case. Handlers stay listed, their workers alive, for the life of
// the program, so each is kept (reachable) rather than destroyed.
struct Catalog {
    // ResetDbBatches is static, so what it clears outlives a single record. Calling it at both
    // ends keeps one case's leftovers from the next, whichever test ran before.
    Catalog() : catalog(*make()) { VrdBladeInfo::ResetDbBatches(); }
    ~Catalog() { VrdBladeInfo::ResetDbBatches(); }
    static VrdBladeCatalog* make()
    {
        // The vector is itself allocated and never deleted. A plain static vector would be
        // destroyed at exit and drop the last pointers to the catalogs.
        static std::vector<VrdBladeCatalog*>* kept = new std::vector<VrdBladeCatalog*>();
        kept->push_back(new VrdBladeCatalog("bladeTrackTest", nullptr, nullptr));
        return kept->back();
    }
    // A reference, so the fixture's end leaves the catalog and its workers running.
    VrdBladeCatalog& catalog;
};

// The default "sa=2,4" means 2 slots free of 4, which leaves 2 in use. The request is a temporary
// destroyed once the call returns; UpdateBladeCatalog does not take it over.
void Register(VrdBladeCatalog& catalog, const char* name, long now, const char* query = "sa=2,4")
{
    catalog.UpdateBladeCatalog(Report(query, name).get(), now, false, false);
}

// Figures start at -1 so that one left unwritten by GetFarmSlotTotal cannot pass for an expected
// 0.
struct Totals {
    int slots = -1, inUse = -1, blades = -1, live = -1;
    bool operator==(const Totals&) const = default;
};

// Reads without giving the reference back; the caller still owes its DecRef.
Totals Read(VrdBladeMapSnapshot* snapshot)
{
    Totals t;
    snapshot->GetFarmSlotTotal(&t.slots, &t.inUse, &t.blades, &t.live);
    return t;
}

TEST(VrdBladeCatalog, SnapshotTotalsAndTheDownRule)
{
    struct Case {
        const char* name;
        long heard[2];  // last report of each blade; 0: not registered
        Totals expect;
    };
    // Snapshots are taken at 1000. A report at 820 is 180 s old and still live, giving 4 slots, 2
    // in use, 1 blade, 1 live. One at 819 is 181 s old: the blade is still counted as a blade, but
    // adds nothing to the slots, the slots in use or the live count.
    const Case cases[] = {
        {"empty registry", {0, 0}, {0, 0, 0, 0}},
        {"heard 180 s before is live", {820, 0}, {4, 2, 1, 1}},
        {"heard 181 s before is down", {819, 0}, {0, 0, 1, 0}},
        {"one of each", {820, 819}, {4, 2, 2, 1}},
    };
    for (const Case& c : cases) {
        Catalog fixture;
        if (c.heard[0] != 0) Register(fixture.catalog, "a", c.heard[0]);
        if (c.heard[1] != 0) Register(fixture.catalog, "b", c.heard[1]);
        fixture.catalog.generateNewCatalogSnapshot(1000.0, true);
        VrdBladeMapSnapshot* snapshot = fixture.catalog.GetCurrentCatalogSnapshot();
        EXPECT_TRUE(Read(snapshot) == c.expect) << c.name;
        // In the copy of a down blade the slot count and free slots are zeroed while siu keeps its
        // 2. The farm total must therefore skip down blades and not just add up siu, or "one of
        // each" would show 4 in use instead of 2.
        if (c.heard[1] != 0) {
            const VrdBladeInfo* down = snapshot->blades.at("b/10.0.3.17");
            EXPECT_EQ(down->ns + down->as, 0) << c.name;
            EXPECT_EQ(down->siu, 2) << c.name;
        }
        // DecRef returns the references that remain. The 1 is the registry's own, so the snapshot
        // must not be deleted here.
        EXPECT_EQ(snapshot->DecRef(), 1) << c.name;
    }
}

TEST(VrdBladeCatalog, SnapshotIntervalAndReferences)
{
    Catalog fixture;
    VrdBladeCatalog& catalog = fixture.catalog;
    // Forced while the registry is still empty, which is why this snapshot must show no blades at
    // the end, after "a" has registered.
    catalog.generateNewCatalogSnapshot(100.0, true);
    VrdBladeMapSnapshot* at100 = catalog.GetCurrentCatalogSnapshot();

    struct Step {
        const char* name;
        double now;
        bool force;
        bool replaced;
    };
    // The steps build on each other: 101 is 1 s after the snapshot of 100 and keeps it, 102 is 2 s
    // after and replaces it, and 102.5 comes only 0.5 s later, so it needs the force.
    const Step steps[] = {
        {"1 s after: too soon", 101.0, false, false},
        {"2 s after: a new one", 102.0, false, true},
        {"forced at once", 102.5, true, true},
    };
    // Holds the one reference this reader keeps between steps. The snapshot of 100 is excluded
    // from the release in the loop, because at100 goes on using it until the end.
    VrdBladeMapSnapshot* before = at100;
    for (const Step& s : steps) {
        Register(catalog, "a", long(s.now));
        catalog.generateNewCatalogSnapshot(s.now, s.force);
        VrdBladeMapSnapshot* now = catalog.GetCurrentCatalogSnapshot();
        EXPECT_EQ(now != before, s.replaced) << s.name;
        EXPECT_EQ(now->time, s.replaced ? s.now : before->time) << s.name;
        if (now == before) {
            now->DecRef();  // the second reference of this reader
        } else if (before != at100) {
            // Replaced: the registry let go of it, this reader's reference was the last.
            EXPECT_EQ(before->DecRef(), 0) << s.name;
            // DecRef only counts down; freeing is a separate step for whoever reached 0. Here that
            // happens once, for the snapshot of 102 when 102.5 replaces it.
            delete before;
        }
        before = now;
    }
    // The first one outlived its replacement in the registry: this reader frees it.
    EXPECT_EQ(at100->blades.size(), 0u);
    EXPECT_EQ(at100->DecRef(), 0);
    delete at100;
    // The last snapshot is still the registry's current one, so one reference remains and it is
    // not deleted.
    EXPECT_EQ(before->DecRef(), 1);
}

TEST(VrdBladeCatalog, SnapshotIsADeepCopy)
{
    Catalog fixture;
    VrdBladeCatalog& catalog = fixture.catalog;
    Register(catalog, "a", 1000, "sa=4,8&note=up");
    auto dispatch = Report("q=nextcmd&note=up", "a");
    dispatch->cmdSnapshot = std::make_unique<VrdCmdSnapshot>();
    dispatch->cmdSnapshot->jid = 7;
    dispatch->cmdSnapshot->cid = 3;
    dispatch->cmdSnapshot->state = Active;
    dispatch->cmdSnapshot->slots = 1;
    dispatch->cmdSnapshot->argv = "[\"x\"]";
    catalog.UpdateBladeCatalog(dispatch.get(), 1000, false, false);
    catalog.generateNewCatalogSnapshot(1000.0, true);
    VrdBladeMapSnapshot* snapshot = catalog.GetCurrentCatalogSnapshot();

    VrdBladeInfo* live = Peer::Find(catalog, "a/10.0.3.17");
    ASSERT_NE(live, nullptr);
    // Changes made after the snapshot, to the record and to a command inside it. Both levels
    // matter: a copy that shared its task list would pass on the note and fail on argv.
    live->note = "changed";
    live->tasks.front().argv = "changed";
    // Removing the record as well shows that the snapshot does not lean on the registry's object
    // to stay readable.
    Peer::Erase(catalog, "a/10.0.3.17");

    const VrdBladeInfo* copy = snapshot->blades.at("a/10.0.3.17");
    EXPECT_EQ(copy->note, "up");
    ASSERT_EQ(copy->tasks.size(), 1u);
    EXPECT_EQ(copy->tasks.front().argv, "[\"x\"]");
    EXPECT_EQ(copy->tasks.front().jid, 7u);
    // "sa=4,8" leaves 4 in use and the dispatched command takes 1 more, so 5.
    EXPECT_EQ(copy->siu, 5);
    EXPECT_EQ(snapshot->DecRef(), 1);
}

TEST(VrdBladeCatalog, StartingRenewsTheRecord)
{
    Catalog fixture;
    VrdBladeCatalog& catalog = fixture.catalog;
    Register(catalog, "a", 1000, "sa=2,4&nCPUs=8");
    auto dispatch = Report("q=nextcmd", "a");
    dispatch->cmdSnapshot = std::make_unique<VrdCmdSnapshot>();
    dispatch->cmdSnapshot->state = Active;
    dispatch->cmdSnapshot->slots = 1;
    catalog.UpdateBladeCatalog(dispatch.get(), 1001, false, false);
    ASSERT_EQ(Peer::Find(catalog, "a/10.0.3.17")->tasks.size(), 1u);

    struct Case {
        const char* name;
        const char* query;
        size_t tasks;
        int ncpu;
    };
    // Order matters, as both cases act on the same record: the renewal drops the command and the
    // CPU count that the first case must still find. The count falls to 0 because the "starting"
    // report carries no nCPUs.
    const Case cases[] = {
        {"another note keeps the record", "note=busy", 1, 8},
        {"starting renews it", "note=starting", 0, 0},
    };
    for (const Case& c : cases) {
        Register(catalog, "a", 1002, c.query);
        // Looked up afresh on each pass, since a renewal may put another object under the key.
        const VrdBladeInfo* record = Peer::Find(catalog, "a/10.0.3.17");
        EXPECT_EQ(record->tasks.size(), c.tasks) << c.name;
        EXPECT_EQ(record->ncpu, c.ncpu) << c.name;
    }
}

TEST(VrdBladeCatalog, WakeAndNimbyAddresses)
{
    Catalog fixture;
    Register(fixture.catalog, "render07", 1000, "lp=9100&pnm=linux");
    using R = VrdRequest;
    struct Case {
        const char* name;
        R::VrdRequestType type;
        const char* query;  // the nimby change's parameters
        const char* payload;
        bool resolved;
        const char* expect;
    };
    const Case cases[] = {
        {"wake of a registered blade", R::VrdReqWakeUDI, nullptr, "render07/10.0.3.17", true,
         "10.0.3.17:9100"},
        {"wake of another address", R::VrdReqWakeUDI, nullptr, "render07/10.0.3.99", false,
         "render07/10.0.3.99 - no such blade registered"},
        {"wake without an address", R::VrdReqWakeUDI, nullptr, "render07", false,
         "render07 - no such blade registered"},
        {"nimby by b with a port", R::VrdReqNimbyProxy, "b=render07/10.0.3.17:9100&nimby=1",
         "", true, "linux/10.0.3.17:9100"},
        {"nimby by b without an address", R::VrdReqNimbyProxy, "b=render07&nimby=1", "", false,
         "render07 - no such blade registered"},
        {"nimby by payload", R::VrdReqNimbyProxy, "nimby=0", "render07/10.0.3.17", true,
         "linux/10.0.3.17:9100"},
    };
    for (const Case& c : cases) {
        VrdRequest request("/ctrl", c.query, 0.0, nullptr);
        // Set by hand, so that resolving depends on the case's type and not on how "/ctrl" would
        // be read.
        request.type = c.type;
        request.payload = c.payload;
        EXPECT_EQ(Peer::Resolve(fixture.catalog, &request), c.resolved) << c.name;
        EXPECT_EQ(request.payload, c.expect) << c.name;
    }
}

TEST(VrdBladeCatalog, ValidationHalfTakesRecentBlades)
{
    Catalog fixture;
    Register(fixture.catalog, "a", 1000, "acids=5:3.1");
    Register(fixture.catalog, "b", 100, "acids=6:1.1,6:2.1");
    // Reports "_", an empty command list, so it must add neither an id nor a stray comma even
    // though it was heard recently.
    Register(fixture.catalog, "c", 1000, "acids=_");
    struct Case {
        const char* name;
        long timer;  // at 1500
        const char* expect;
    };
    // The cutoff is 1500 minus the timer. With 900 it is 600, which takes a (1000) and leaves b
    // (100); with 1500 it is 0 and takes both. With 500 it is 1000, exactly a's report time, and
    // that is already too old. The list has a comma at both ends, but is empty when no blade
    // contributes.
    const Case cases[] = {
        {"one blade heard within the timer", 900, ",5:3.1,"},
        {"both", 1500, ",5:3.1,6:1.1,6:2.1,"},
        {"heard at the cutoff is too old", 500, ""},
    };
    for (const Case& c : cases) {
        VrdRequest tick(VrdRequest::VrdReqCmdValidate, nullptr, nullptr, 1500.0);
        tick.handlingTime = 1500.5;
        Peer::Collect(fixture.catalog, &tick, c.timer);
        EXPECT_EQ(tick.payload, c.expect) << c.name;
    }
}

// A command restored at start-up lands on its blade without the registration line; the
// blade's own first pulse is no registration either.
TEST(VrdBladeCatalog, RestorePutsTheCommandOnItsBlade)
{
    Catalog fixture;
    // Must be in place before the first request, or a registration line for the restored blade
    // would go unseen.
    zmtest::LogCapture log(kZmLogDebug);
    // Allocated bare and neither deleted nor touched after HandleRequest, unlike the reports lent
    // to UpdateBladeCatalog.
    auto* restore = new VrdRequest("/prioractive&q=restore", nullptr, 900.0, nullptr);
    restore->SetPeerInfo("render09", "10.0.3.18", 9007);
    restore->cmdSnapshot = std::make_unique<VrdCmdSnapshot>();
    restore->cmdSnapshot->jid = 12;
    restore->cmdSnapshot->cid = 4;
    restore->cmdSnapshot->state = Active;
    restore->cmdSnapshot->slots = 1;
    restore->cmdSnapshot->startTime = 900.0;
    fixture.catalog.HandleRequest(restore, nullptr);

    // Checked straight after HandleRequest, so the restore has to be applied by the time that call
    // returns.
    const VrdBladeInfo* record = Peer::Find(fixture.catalog, "render09/10.0.3.18");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->tasks.size(), 1u);
    EXPECT_EQ(record->tasks.front().jid, 12u);
    EXPECT_EQ(record->tasks.front().cid, 4);
    EXPECT_EQ(record->tasks.front().t, 900);
    // No lp parameter was sent, so the port comes from the peer information of the restore.
    EXPECT_EQ(record->lp, 9007);
    EXPECT_EQ(record->siu, 1);

    fixture.catalog.UpdateBladeCatalog(Report("sa=3,4", "render09", "10.0.3.18").get(), 1000,
                                       false, false);
    // The control: a blade not seen before must log the line, which proves that its absence for
    // render09 is not just a capture that missed it.
    fixture.catalog.UpdateBladeCatalog(Report("sa=1,1", "render10", "10.0.3.19").get(), 1000,
                                       false, false);
    // The pulse updates the record in place, so the pointer still holds, and a report that names
    // no commands does not drop the restored one.
    EXPECT_EQ(record->tasks.size(), 1u);
    const std::string text = log.Text();
    EXPECT_EQ(text.find("blade register:  render09/10.0.3.18"), std::string::npos) << text;
    EXPECT_NE(text.find("blade register:  render10/10.0.3.19"), std::string::npos) << text;
}

// The sampler's farm figures come from the registry's current snapshot: live blades only.
TEST(VrdBladeCatalog, SamplerReadsFarmTotals)
{
    Catalog fixture;
    const long now = 5000;
    Register(fixture.catalog, "live", now, "sa=2,8,6");
    // Heard 200 s ago, past the 180 s limit. If it were counted, the sample would show 12 slots
    // instead of 8.
    Register(fixture.catalog, "down", now - 200, "sa=4,4");
    fixture.catalog.generateNewCatalogSnapshot(double(now), true);

    VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
    VrdEventMasterTestPeer::SetBladeTrack(engine, &fixture.catalog);
    int parameters[3] = {2, 15, 0};
    VrdStatistics stats(parameters, 1, 2);
    std::unique_ptr<VrdRequest> sample(stats.UpdateStats(0, 0, double(now), engine));
    // The engine is shared with other tests, so the catalog is detached before the first assertion
    // that could leave the test early.
    VrdEventMasterTestPeer::SetBladeTrack(engine, nullptr);
    ASSERT_NE(sample, nullptr);
    EXPECT_NE(sample->requestText.find("\"nslot\": 8,\n  \"nsin\": 6,"), std::string::npos)
        << sample->requestText;

    // The sampler's reference was given back: the registry's is the only one left.
    VrdBladeMapSnapshot* current = fixture.catalog.GetCurrentCatalogSnapshot();
    // A reference kept by the sampler would make this 2.
    EXPECT_EQ(current->DecRef(), 1);
}

}  // namespace
