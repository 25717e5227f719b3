// The engine services that read the queue editor for other threads (the nimby access check
// of a blade profile, the statistics sampler's queue figures), and a restore of a live job,
// which needs the engine's users registry and a loaded job.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdRequest_testutil.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "queue/VrdQueueEditor.h"
#include "support/BareEngine.h"
#include "support/ConfigText.h"
#include "support/JobModelHarness.h"
#include "support/PgFixture.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

// Gives the bare engine object the queue editor and users registry its handler
// construction would make.
class VrdEventMasterTestPeer {
public:
    // The engine takes ownership of users, and reset frees the registry it held before. The editor
    // is only pointed to, as it is shared between tests.
    static void Set(VrdEventMaster* engine, VrdQueueEditor* editor, VrdUsers* users)
    {
        engine->qmanager = editor;
        engine->users.reset(users);
    }
};

namespace {

std::unique_ptr<ZmJsonDict> Parse(const std::string& text)
{
    return zmtest::ParseConfigDict(text, "test");
}

// Each test gets the shared engine object and the shared editor, joined by a new users registry.
// TearDown detaches both again, which also frees the registry, so one test's crews do not reach
// the next.
struct EngineWithEditor : ::testing::Test {
    void SetUp() override
    {
        engine = zmtest::BareEngine::Shared().engine();
        editor = &zmtest::QueueEditor();
        auto* users = new VrdUsers(zmtest::BareEngine::Shared().dir().path() + "/users/");
        users->mkDefaultCrews();
        std::string message;
        // Of the three valid logins only nils is in crew Night, which lets the access cases tell a
        // crew match from a login pattern.
        auto crews = Parse("{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\", \"nils\"],"
                           " \"Night\": [\"nils\"] } }");
        ASSERT_EQ(users->RebuildCrewDefs(crews.get(), message), 0) << message;
        VrdEventMasterTestPeer::Set(engine, editor, users);
    }
    void TearDown() override { VrdEventMasterTestPeer::Set(engine, nullptr, nullptr); }

    VrdEventMaster* engine = nullptr;
    VrdQueueEditor* editor = nullptr;
};

TEST_F(EngineWithEditor, NimbyAccessOfOneProfile)
{
    std::string message;
    {
        auto config = Parse(
            "{ \"BladeProfiles\": [\n"
            "  { \"ProfileName\": \"render\", \"Access\": { \"Crews\": [\"ann\"],"
            " \"NimbyCrews\": [\"t*\", \"Night\"] } },\n"
            "  { \"ProfileName\": \"plain\", \"Access\": { \"Crews\": [\"ann\"] } } ] }");
        JxScopedLock hold(editor->jobSetLock);
        // 0xabc is the stamp kept with these profiles; the access check gives it back as
        // hexadecimal text, "abc".
        ASSERT_EQ(editor->CacheBladeProfiles(config.get(), message, 0xabc), 0) << message;
    }
    struct Case {
        const char* profile;
        const char* login;
        bool allowed;
    };
    const Case cases[] = {
        {"render", "tess", true},   // a "NimbyCrews" pattern
        {"render", "nils", true},   // a crew named there
        {"render", "ann", false},   // "Crews" does not count where "NimbyCrews" is given
        {"plain", "ann", true},     // without "NimbyCrews", "Crews"
        {"plain", "tess", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.login);
        // Starting from text that is not empty shows that the stamp is appended. It is given for
        // refused logins as well as for allowed ones.
        std::string stamp = "stamp:";
        EXPECT_EQ(engine->CheckOneProfileNimbyAccess(c.profile, c.login, &stamp), c.allowed);
        EXPECT_EQ(stamp, "stamp:abc");
    }
    std::string stamp;
    // An unknown profile refuses the login and leaves the stamp text alone. The last check shows
    // that a null stamp pointer is accepted when only the answer is wanted.
    EXPECT_FALSE(engine->CheckOneProfileNimbyAccess("nosuch", "tess", &stamp));
    EXPECT_EQ(stamp, "");
    EXPECT_TRUE(engine->CheckOneProfileNimbyAccess("render", "tess", nullptr));
}

TEST_F(EngineWithEditor, QueueBacklogFiguresResetEachCall)
{
    double f[5];
    // This first read discards whatever earlier use of the shared editor has counted, so that the
    // figures read after the wait belong to the one request queued here.
    engine->GetQManagerBacklog(&f[0], &f[1], &f[2], &f[3], &f[4]);
    editor->QueueRequest(new VrdRequest("/queue", "q=startupLoadComplete", 0, nullptr), true);
    // Waits at most about 5 seconds (500 times 10 ms) for the queued request to take effect.
    for (int i = 0; i < 500 && !editor->HasFinishedStartupScan(); ++i) usleep(10000);
    ASSERT_TRUE(editor->HasFinishedStartupScan());
    engine->GetQManagerBacklog(&f[0], &f[1], &f[2], &f[3], &f[4]);
    EXPECT_EQ(f[1], 1.0);  // handled
    engine->GetQManagerBacklog(&f[0], &f[1], &f[2], &f[3], &f[4]);
    // The read before this one reset the figures, so with no new request the five add up to 0.
    EXPECT_EQ(f[0] + f[1] + f[2] + f[3] + f[4], 0.0);
}

TEST_F(EngineWithEditor, RestoreOfALiveJobLeavesItInPlace)
{
    zmtest::PgServer& server = zmtest::PgServer::Shared();
    ASSERT_TRUE(server.ok()) << server.error();
    server.UseForSessions();
    static ZmDatabase dispatcher;
    ASSERT_EQ(dispatcher.Connect("dispatcher"), 0) << dispatcher.LastError().text;
    std::string out;
    // The row is deleted first so that the insert also works when job 7201 is already there. The
    // job then exists in the database as well as in the live set.
    ASSERT_EQ(server.Psql("DELETE FROM ONLY job WHERE jid = 7201;"
                          "INSERT INTO job (jid, owner) VALUES (7201, 'ann');", out), 0) << out;
    editor->dispatcher = &dispatcher;
    editor->engine = engine;

    std::unique_ptr<VrdJob> job = zmtest::BuildJob("{\"jid\": 7201, \"user\": \"ann\"}", "{}", "[]", 0);
    VrdJob* live = job.get();
    {
        JxScopedLock hold(editor->jobSetLock);
        ASSERT_TRUE(editor->jobSet.insert(live).second);
    }
    ZmUserInfo ann("ann", 3);
    zmtest::RequestOnPair pair("GET /Zembrel/queue?q=jrestore&jid=7201 HTTP/1.1\r\n\r\n", engine);
    ASSERT_TRUE(pair.request->ParseRequest());
    ASSERT_FALSE(pair.request->RemapRequest(zmtest::BareEngine::Shared().options()));
    pair.request->user = &ann;
    VrdRequest* request = pair.request;
    // The request passes to HandleRequest, so the pair gives up its pointer first and no longer
    // refers to it afterwards.
    pair.request = nullptr;
    editor->HandleRequest(request, nullptr);
    const std::string got = pair.Received();
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 500"), 0) << got;
    EXPECT_EQ(zmtest::BodyOf(got),
              "{ \"rc\": 500, \"msg\": \"error: attempt to unarchive an already current job, "
              "jid=7201\", \"jid\": 7201 }\n\r\n");

    JxScopedLock hold(editor->jobSetLock);
    // With true as its second argument the lookup also takes the job out of the set, as the empty
    // set after it shows. No pointer to the job is then left there when the unique_ptr frees it.
    EXPECT_EQ(editor->FindLiveJobByJid(7201, true, false), live);  // still in the set
    EXPECT_TRUE(editor->jobSet.empty());
    // The editor is shared, so it goes back to having neither engine nor database before other
    // tests use it.
    editor->engine = nullptr;
    editor->dispatcher = nullptr;
    EXPECT_TRUE(zmtest::StateRecorder().Drain().empty());  // no undelete
}

}  // namespace
