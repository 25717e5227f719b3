// The blade-side actions of the "asyncAction" shipper against stand-in blades: test blade
// control ports on loopback (tests/blade/TestBladeControl.h). Sweeps reach each blade once
// with its own commands, and what no blade takes back is reported lost (-222) to a stand-in
// assigner; nimby changes answer the caller; the two validation halves pair up whichever
// comes first, also when two threads hand them in at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/VrdAssigner.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"
#include "engine/VrdRequest_testutil.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdShipper.h"
#include "support/ArrivalLog.h"
#include "support/BareEngine.h"
#include "support/ConfigText.h"
#include "support/JobModelHarness.h"
#include "support/LogCapture.h"
#include "TestBladeControl.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

// Gives the bare engine the handlers the blade-side actions reach.
class VrdEventMasterTestPeer {
public:
    // The assigner and the editor are stored as plain pointers and stay with the caller, while the
    // users registry passes into the engine's ownership: `reset` deletes the one held before. A
    // call with three nulls therefore detaches the first two and frees the third.
    static void Set(VrdEventMaster* engine, VrdAssigner* assigner, VrdQueueEditor* editor,
                    VrdUsers* users)
    {
        engine->assigner = assigner;
        engine->qmanager = editor;
        engine->users.reset(users);
    }
};

class VrdShipperTestPeer {
public:
    // Counts the validation halves still waiting for their partner. The map is read under the
    // shipper's own lock, because halves may be handed in from more than one thread.
    static size_t Waiting(VrdShipper& shipper)
    {
        JxScopedLock hold(shipper.pairingLock);
        return shipper.pairingMap.size();
    }
};

namespace {

using testblade::ControlMode;
using testblade::TestBladeControlServer;

// The assigner's stand-in: keeps "q=.. rc=.. reqby=.. owner=.. jid=.. cid=.." of each report.
class ArrivingAssigner : public VrdAssigner {
public:
    // The base class needs a list of stop codes while it is being built, before members of this
    // class exist, so the list comes from a function-local static, which is constructed on first
    // use and lives to the end of the program.
    ArrivingAssigner() : VrdAssigner("assigner", nullptr, nullptr, 0, 0, noStopCodes(), 0) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override
    {
        // A null path shows as "-". Keys are looked up in a fixed order and absent ones are left
        // out, not printed empty, so a report without a requester reads "/task q=exitcode rc=-222
        // owner=ann jid=42 cid=8.1".
        std::string seen = request->path != nullptr ? *request->path : std::string("-");
        for (const char* key : {"q", "rc", "reqby", "owner", "jid", "cid"}) {
            const char* value = request->DictFind(key, static_cast<const char*>(nullptr));
            if (value != nullptr) seen += std::string(" ") + key + "=" + value;
        }
        // The handler owns the request. By now its values are copied into `seen`, and the request
        // is gone before the report can be picked up by `Take`.
        delete request;
        got.Push(seen);
    }
    // Tests compare the whole batch at once, so a report too many fails a case just as a missing
    // one does.
    std::vector<std::string> Take() { return got.Take(*this); }

private:
    static std::vector<int>& noStopCodes()
    {
        static std::vector<int> codes;
        return codes;
    }
    zmtest::ArrivalLog got;
};

// A stand-in blade: records its control calls and runs the command ids in `running`.
class StandInBlade : public testblade::ControlActions {
public:
    // Without a set of ids the blade runs nothing, and a sweep of it finds no command.
    explicit StandInBlade(std::set<int> running = {}) : running_(std::move(running)) {}
    void Wake() override { add("wake"); }
    void SetNimby(const std::string& value) override { add("nimby=" + value); }
    // Returns how many of the named commands run here. `atoi` stops at the dot, so the revision
    // does not matter: with 12 and 13 running, "12.1,13.2" gives 2 and "15.1" gives 0, which the
    // shipper treats as lost.
    int Sweep(unsigned long long jid, const std::string& cids) override
    {
        add("sweep " + std::to_string(jid) + " " + cids);
        int named = 0;
        for (size_t at = 0; at < cids.size();) {
            // The last item has no comma after it, so the end of the string stands in for one;
            // `at` then moves past the end and the loop stops. An empty list never enters it.
            size_t comma = cids.find(',', at);
            if (comma == std::string::npos) comma = cids.size();
            named += int(running_.count(atoi(cids.c_str() + at)));
            at = comma + 1;
        }
        return named;
    }
    // Hands out a copy made under the lock, so a caller can compare it while the control port may
    // still be adding calls.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }

private:
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        calls_.push_back(call);
    }
    // Set in the constructor and never changed, so `Sweep` reads it without the lock; only
    // `calls_` needs the mutex.
    std::set<int> running_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The engine object with a stand-in assigner, the shared queue editor with one blade
// profile ("render": "Crews" ann, "NimbyCrews" tess; stamp "abc") and a users registry;
// one "asyncAction" shipper driven on the test's threads.
struct BladeActions : ::testing::Test {
    void SetUp() override
    {
        engine = zmtest::BareEngine::Shared().engine();
        // One assigner serves all tests of the fixture and is never deleted. It is stored in the
        // member before the first assertion, since TearDown uses it even when SetUp fails halfway.
        static ArrivingAssigner* arriving = new ArrivingAssigner();
        assigner = arriving;
        VrdQueueEditor* editor = &zmtest::QueueEditor();
        // Allocated plain because `Set` below gives it to the engine. Both logins are valid, so
        // what sets tess and ann apart in the tests is the access lists of the profile.
        auto* users = new VrdUsers(zmtest::BareEngine::Shared().dir().path() + "/users/");
        users->mkDefaultCrews();
        std::string message;
        auto crews = zmtest::ParseConfigDict(
            "{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"] } }", "test");
        ASSERT_EQ(users->RebuildCrewDefs(crews.get(), message), 0) << message;
        VrdEventMasterTestPeer::Set(engine, assigner, editor, users);
        auto profiles = zmtest::ParseConfigDict(
            "{ \"BladeProfiles\": [ { \"ProfileName\": \"render\", \"Access\": {"
            " \"Crews\": [\"ann\"], \"NimbyCrews\": [\"tess\"] } } ] }",
            "test");
        {
            // The profiles are cached with the editor's job set lock held, and the inner block
            // releases it before any request is handled. The stamp 0xabc is what a blade later
            // sees as "pv=abc".
            JxScopedLock hold(editor->jobSetLock);
            ASSERT_EQ(editor->CacheBladeProfiles(profiles.get(), message, 0xabc), 0) << message;
        }
        shipper = std::make_unique<VrdShipper>("asyncAction", engine, 0, false, nullptr);
        // No thread is started here: this is only the per-thread data a handler expects, with a
        // null database session, so the actions under test must manage without one.
        thread = std::make_unique<HandlerThreadData>(shipper.get(), nullptr, 0);
    }
    void TearDown() override
    {
        // An expectation and not an assertion, so that the cleanup below still runs. As the
        // assigner is shared, a report left here would otherwise surface in the next test.
        EXPECT_EQ(assigner->Take(), std::vector<std::string>{}) << "reports left over";
        // The engine object is shared and outlives the test, so it must not keep pointers to this
        // test's handlers; the null for the users also frees the registry made in SetUp.
        VrdEventMasterTestPeer::Set(engine, nullptr, nullptr, nullptr);
        // The setting belongs to the whole process, and the last case of the no-sweep test leaves
        // it at "yes".
        unsetenv("ZEMBREL_NO_SWEEP");
    }

    // Handling runs on the calling thread, so blade calls and replies can be checked as soon as
    // this returns. The request passes to the shipper and must not be touched afterwards.
    void Handle(VrdRequest* request) { shipper->HandleRequest(request, thread.get()); }
    void Sweep(const std::string& directive)
    {
        auto* request = new VrdRequest(VrdRequest::VrdReqJobSweep, nullptr, engine, 0);
        request->requestText = directive;
        Handle(request);
    }

    VrdEventMaster* engine = nullptr;
    ArrivingAssigner* assigner = nullptr;
    std::unique_ptr<VrdShipper> shipper;
    std::unique_ptr<HandlerThreadData> thread;
};

// Replaces each "{A}", "{B}", "{R}" (refusing), "{F}" (answering 500) by its blade's address.
std::string WithAddresses(std::string text, const std::vector<std::pair<std::string, std::string>>& names)
{
    for (const auto& [name, address] : names) {
        // The search starts from the beginning after each replacement, so every occurrence is
        // replaced. It ends only because an address never contains the placeholder it replaces.
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), address);
    }
    return text;
}

// The part of a directive before the first "/". It is passed on as it stands at the start of the
// blade's query, and its values return in the report of lost commands.
const char kHead[] = "reqby=tess&owner=ann&jid=42";

struct SweepCase {
    const char* name;
    std::string directive;           // "{A}" and the others: blade addresses
    std::vector<std::string> atA;    // calls on blade A (runs 12, 13)
    std::vector<std::string> atB;    // calls on blade B (runs 14)
    std::vector<std::string> reports;  // to the assigner, in blade address order
};

TEST_F(BladeActions, SweepDirectivesReachEachBladeOnce)
{
    // The blades are declared before the ports that refer to them, so the ports are destroyed
    // first.
    StandInBlade a({12, 13}), b({14}), refusing, failing;
    TestBladeControlServer portA(a), portB(b);
    TestBladeControlServer portR(refusing, ControlMode::NotListening);
    TestBladeControlServer portF(failing, ControlMode::Fail500);
    ASSERT_TRUE(portA.ok() && portB.ok() && portR.ok() && portF.ok());
    const std::vector<std::pair<std::string, std::string>> names = {
        {"{A}", portA.Address()}, {"{B}", portB.Address()}, {"{R}", portR.Address()},
        {"{F}", portF.Address()}};
    const std::string h = kHead;
    // A lost command's report up to its command list; one report covers all that were lost on the
    // same blade.
    const std::string lost = "/task q=exitcode rc=-222 reqby=tess owner=ann jid=42 cid=";
    // In the first case A's two items are joined to "12.1,13.2" although B's stands between them.
    // In the second only 13.2 survives: command 0, a missing address, a letter for an id, a
    // missing comma and an oversized number are dropped, and the text after the blank is cut off.
    // Ports differ from run to run, so the order of the two failure reports is worked out from the
    // addresses. The encoded owner is decoded only after the head is split, so its "&jid=7" does
    // not replace jid 42.
    const SweepCase cases[] = {
        {"items of two blades, each blade once with its own",
         h + "/12.1,{A}/14.1,{B}/13.2,{A}", {"sweep 42 12.1,13.2"}, {"sweep 42 14.1"}, {}},
        {"malformed items are skipped",
         h + "/0.1,{A}/12.1,/,{A}/x.1,{A}/12.1{A}/" + std::string(120, '9') + ".1,{A}/13.2,{A} x",
         {"sweep 42 13.2"}, {}, {}},
        {"no items after the head", h + "/", {}, {}, {}},
        {"without a \"/\" nothing is swept", h + "12.1,{A}", {}, {}, {}},
        {"a blade that runs none of them: lost", h + "/15.1,{A}/14.1,{B}",
         {"sweep 42 15.1"}, {"sweep 42 14.1"}, {lost + "15.1"}},
        {"a blade that answers 500 or refuses: lost", h + "/16.3,{R}/17.1,{F}/18.1,{F}", {}, {},
         portR.Address() < portF.Address()
             ? std::vector<std::string>{lost + "16.3", lost + "17.1,18.1"}
             : std::vector<std::string>{lost + "17.1,18.1", lost + "16.3"}},
        {"encoded owner and requester stay one value each",
         "reqby=o+brien&owner=o+brien%26jid%3D7&jid=42/15.1,{A}", {"sweep 42 15.1"}, {},
         {"/task q=exitcode rc=-222 reqby=o brien owner=o brien&jid=7 jid=42 cid=15.1"}},
    };
    for (const SweepCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The blades live through all cases and their call lists only grow, so each case compares
        // just the calls added after these counts.
        const size_t beforeA = a.Calls().size(), beforeB = b.Calls().size();
        Sweep(WithAddresses(c.directive, names));
        const std::vector<std::string> callsA = a.Calls(), callsB = b.Calls();
        EXPECT_EQ(std::vector<std::string>(callsA.begin() + long(beforeA), callsA.end()), c.atA);
        EXPECT_EQ(std::vector<std::string>(callsB.begin() + long(beforeB), callsB.end()), c.atB);
        EXPECT_EQ(assigner->Take(), c.reports);
    }
    EXPECT_EQ(failing.Calls(), std::vector<std::string>{}) << "a failing port does nothing";
    const std::vector<std::string> seen = portA.Targets();
    ASSERT_FALSE(seen.empty());
    // The query carries the commands twice: "cids" with their revisions and "cid" with the bare
    // ids, so "12.1,13.2" is joined by "12,13". The first target belongs to the first case, as the
    // port keeps them in order.
    EXPECT_EQ(seen[0], "/blade/jdelete?" + h + "&cids=12.1,13.2&cid=12,13");
}

TEST_F(BladeActions, NoSweepSetting)
{
    // The blade runs the command named below, so a sweep that arrives finds it and nothing is
    // reported; a report can only come from the sweep having been skipped.
    StandInBlade a({12});
    TestBladeControlServer port(a);
    ASSERT_TRUE(port.ok());
    struct Case {
        const char* value;  // null: unset
        bool swept;
    };
    // Only an unset variable and "0" leave sweeping on. An empty value counts as set and turns it
    // off, like "1" and "yes".
    const Case cases[] = {{nullptr, true}, {"0", true}, {"1", false}, {"", false}, {"yes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + "\"" : "unset");
        // The shipper already exists when the variable changes, so the cases pass only if the
        // setting is looked up for each sweep and not kept from construction.
        if (c.value != nullptr)
            setenv("ZEMBREL_NO_SWEEP", c.value, 1);
        else
            unsetenv("ZEMBREL_NO_SWEEP");
        const size_t before = a.Calls().size();
        Sweep(std::string(kHead) + "/12.1," + port.Address());
        EXPECT_EQ(a.Calls().size(), before + (c.swept ? 1 : 0));
        // With sweeping off the command is still accounted for: it goes to the assigner as -222 at
        // once, with the requester and owner from the head.
        EXPECT_EQ(assigner->Take(),
                  c.swept ? std::vector<std::string>{}
                          : std::vector<std::string>{
                                "/task q=exitcode rc=-222 reqby=tess owner=ann jid=42 cid=12.1"});
    }
}

struct ValidationCase {
    const char* name;
    // One group per job, each opened by "|": owner, job id, then the commands with their
    // revisions.
    const char* j;  // the queue editor's half
    // Pairs of job id and command, with or without a revision, between commas on both sides; empty
    // or a lone "," when no blade lists anything.
    const char* b;  // the blade registry's half
    std::vector<std::string> reports;
};

TEST_F(BladeActions, ValidationHalvesReportWhatNoBladeLists)
{
    // These reports name no requester, unlike those of a sweep, because nobody asked for the
    // check.
    const std::string lost = "/task q=exitcode rc=-222 owner=";
    // In the first case 7.1 is listed for job 42, so only 8.1 is lost. A listing of 7.2 or plain 7
    // also saves 7.1, as the revision is ignored. Job 4 must not match inside "14" or "42", nor
    // 420 match "42", so both of those jobs lose their command.
    const ValidationCase cases[] = {
        {"one of two listed with its revision", "|ann,42,7.1,8.1", ",42:7.1,",
         {lost + "ann jid=42 cid=8.1"}},
        {"both listed without revisions", "|ann,42,7.1,8.1", ",42:7,42:8,", {}},
        {"another revision still counts as listed", "|ann,42,7.1", ",42:7.2,42:7,", {}},
        {"no blade lists anything", "|ann,42,7.1,8.1", "", {lost + "ann jid=42 cid=7.1,8.1"}},
        {"job ids are matched whole", "|ann,4,7.1|bob,420,7.1", ",14:7.1,42:7.1,",
         {lost + "ann jid=4 cid=7.1", lost + "bob jid=420 cid=7.1"}},
        {"one report per job that lost commands", "|ann,42,7.1|bob,43,9.2", ",43:9.2,41:7.1,",
         {lost + "ann jid=42 cid=7.1"}},
        {"an encoded owner stays one value", "|o+brien%26jid%3D5,42,7.1", ",",
         {lost + "o brien&jid=5 jid=42 cid=7.1"}},
        {"an empty queue editor half sends nothing", "", ",", {}},
        {"a job without long commands", "|ann,42", ",", {}},
    };
    // Raised for each pass, so no half can pair with one from an earlier case or from the other
    // order.
    int key = 100;
    for (const ValidationCase& c : cases) {
        for (const bool queueHalfFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (queueHalfFirst ? ", queue half first" : ", registry half first"));
            auto* fromQueue = new VrdRequest(VrdRequest::VrdReqCmdValidate, nullptr, engine, 0);
            fromQueue->number = ++key;
            // Both halves have the same type and number; this flag alone tells the shipper which
            // one it holds.
            fromQueue->flags |= kVrdReqJobQueueHalf;
            fromQueue->payload = c.j;
            auto* fromRegistry = new VrdRequest(VrdRequest::VrdReqCmdValidate, nullptr, engine, 0);
            fromRegistry->number = key;
            fromRegistry->payload = c.b;
            Handle(queueHalfFirst ? fromQueue : fromRegistry);
            // The first half is only parked. The second takes it out of the map and is resolved
            // with it on the spot, so nothing may wait after that, whichever came first.
            EXPECT_EQ(VrdShipperTestPeer::Waiting(*shipper), 1u);
            Handle(queueHalfFirst ? fromRegistry : fromQueue);
            EXPECT_EQ(VrdShipperTestPeer::Waiting(*shipper), 0u);
            EXPECT_EQ(assigner->Take(), c.reports);
        }
    }
}

// Both halves of many ticks handed in from two threads at once: each tick is resolved once.
TEST_F(BladeActions, PairingFromTwoThreads)
{
    constexpr int kTicks = 400;
    // The queue half of a tick names a job with the tick's own number and the registry half lists
    // nothing, so every tick must yield exactly one report with a job id of its own.
    auto halves = [this](bool queueHalf) {
        for (int tick = 1; tick <= kTicks; ++tick) {
            auto* r = new VrdRequest(VrdRequest::VrdReqCmdValidate, nullptr, engine, 0);
            r->number = tick;
            if (queueHalf) {
                r->flags |= kVrdReqJobQueueHalf;
                r->payload = "|ann," + std::to_string(tick) + ",7.1";
            } else {
                r->payload = ",";
            }
            Handle(r);
        }
    };
    // Both threads count upwards through the same ticks, so the halves of one tick can meet at
    // nearly the same moment. The join comes before any check, since until then halves may rightly
    // be waiting.
    std::thread registryThread(halves, false);
    halves(true);
    registryThread.join();
    EXPECT_EQ(VrdShipperTestPeer::Waiting(*shipper), 0u);
    std::set<std::string> jids;
    const std::vector<std::string> reports = assigner->Take();
    // The key is the end of the report, such as " jid=17 cid=7.1". The set drops repeats, so fewer
    // keys than reports means a tick resolved twice, and fewer keys than ticks means one was
    // missed.
    for (const std::string& r : reports) jids.insert(r.substr(r.find(" jid=")));
    EXPECT_EQ(jids.size(), reports.size()) << "a tick reported twice";
    EXPECT_EQ(jids.size(), size_t(kTicks));
}

// The caller's reply is exactly the blade's outcome; the blade sees the encoded value and the
// profile stamp only when the caller may change that profile's nimby.
TEST_F(BladeActions, NimbyChange)
{
    // One blade stands behind all three ports, so a call that slipped through a failing or
    // refusing port would show up in the same list.
    StandInBlade blade;
    TestBladeControlServer answering(blade);
    TestBladeControlServer failing(blade, ControlMode::Fail500);
    TestBladeControlServer refusing(blade, ControlMode::NotListening);
    ASSERT_TRUE(answering.ok() && failing.ok() && refusing.ok());
    struct Case {
        const char* name;
        const char* login;  // null: a guest
        std::string target;  // profile "/" address
        const char* nimby;   // null: absent
        std::string body;    // replied; a refused fetch's error text is not compared
        std::vector<std::string> calls;
        const char* logLine;  // null: not compared
    };
    // Left open at the end: each case adds the profile's name and the closing characters.
    const std::string denied = "{\"rc\": 44, \"msg\": \"request denied by profile ";
    // tess is in "NimbyCrews" and may change the value; ann is only in "Crews" and gets 44, as do
    // a guest and a profile the editor does not know. An absent value is sent as an empty one and
    // clears the setting.
    const Case cases[] = {
        {"allowed and carried out", "tess", "render/" + answering.Address(), "ann,bob",
         "{\"rc\": 0, \"msg\": \"ok\"}", {"nimby=ann,bob"},
         "nimby=ann,bob to 127.0.0.1:* (render), rc=0 ok, reqd by tess@127.0.0.1"},
        {"a value with a blank and \"&\" stays one value", "tess",
         "render/" + answering.Address(), "a b&c", "{\"rc\": 0, \"msg\": \"ok\"}",
         {"nimby=a b&c"}, nullptr},
        {"cleared", "tess", "render/" + answering.Address(), nullptr,
         "{\"rc\": 0, \"msg\": \"ok\"}", {"nimby="}, nullptr},
        {"the blade answers 500", "tess", "render/" + failing.Address(), "1",
         "{\"rc\": 1, \"msg\": \"control failure\\n, http to blade failed\"}", {}, nullptr},
        {"the blade refuses", "tess", "render/" + refusing.Address(), "1", "", {}, nullptr},
        {"\"Crews\" does not count where \"NimbyCrews\" is given", "ann",
         "render/" + answering.Address(), "1", denied + "render\"}", {},
         "nimby=1 to 127.0.0.1:* (render), rc=44 request denied by profile , reqd by ann@127.0.0.1"},
        {"a guest", nullptr, "render/" + answering.Address(), "1", denied + "render\"}", {},
         nullptr},
        {"an unknown profile", "tess", "nosuch/" + answering.Address(), "1",
         denied + "nosuch\"}", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zmtest::LogCapture log(kZmLogInfo);
        const size_t before = blade.Calls().size();
        zmtest::RequestOnPair pair("", engine);
        ASSERT_NE(pair.request, nullptr);
        // The request keeps only a pointer to the user, so the object must live until the handler
        // is done. For a guest it stays empty and the request's user is left alone.
        std::optional<ZmUserInfo> user;
        if (c.login != nullptr) {
            user.emplace(c.login, 3);
            pair.request->user = &*user;
        }
        pair.request->type = VrdRequest::VrdReqNimbyProxy;
        pair.request->peerAddrText = "127.0.0.1";
        // The profile and address as one text, the form in which a resolved blade reaches the
        // shipper.
        pair.request->payload = c.target;
        if (c.nimby != nullptr) pair.request->requestMap["nimby"] = c.nimby;
        VrdRequest* request = pair.request;
        // The shipper takes over the request, so the pair has to let go of it and keeps only the
        // receiving end of the connection.
        pair.request = nullptr;
        Handle(request);
        const std::string body = zmtest::BodyOf(pair.Received());
        if (c.body.empty()) {
            // The middle of this reply is the connection error's own wording, so only the fixed
            // start, 18 characters long, and the end are compared.
            EXPECT_EQ(body.compare(0, 18, "{\"rc\": 1, \"msg\": \""), 0) << body;
            EXPECT_NE(body.find(", http to blade failed\"}"), std::string::npos) << body;
        } else {
            EXPECT_EQ(body, c.body + "\r\n");
        }
        const std::vector<std::string> calls = blade.Calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()), c.calls);
        if (c.logLine != nullptr) {
            const std::string line = c.logLine;
            // The "*" stands for the port, which changes with each run. The text before it is
            // found first, and the rest is then looked for from that place on.
            const size_t star = line.find('*');
            const std::string text = log.Text();
            const size_t at = text.find(line.substr(0, star));
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_NE(text.find(line.substr(star + 1), at), std::string::npos) << text;
        }
    }
    const std::vector<std::string> seen = answering.Targets();
    ASSERT_FALSE(seen.empty());
    // The comma in the value arrives encoded, so "ann,bob" is sent as "ann%2Cbob", and the profile
    // stamp follows in hexadecimal.
    EXPECT_EQ(seen[0], "/blade/ctrl?nimby=ann%2Cbob&pv=abc");
}

TEST_F(BladeActions, WakeReachesTheBlade)
{
    StandInBlade blade;
    TestBladeControlServer port(blade);
    TestBladeControlServer refusing(blade, ControlMode::NotListening);
    ASSERT_TRUE(port.ok() && refusing.ok());
    // Both ports lead to the same blade, so a single "wake" shows that the refusing one delivered
    // nothing. A wake that fails is not reported either: TearDown would find the report.
    for (const std::string& address : {port.Address(), refusing.Address()}) {
        auto* request = new VrdRequest(VrdRequest::VrdReqWakeUDI, nullptr, engine, 0);
        request->payload = address;
        Handle(request);
    }
    EXPECT_EQ(blade.Calls(), std::vector<std::string>{"wake"});
    EXPECT_EQ(port.Targets(), std::vector<std::string>{"/blade/ctrl?wake=1"});
}

}  // namespace
