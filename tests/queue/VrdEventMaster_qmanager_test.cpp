// The engine services that read the queue editor for other threads: the nimby access check
// of a blade profile and the statistics sampler's queue figures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "queue/VrdQueueEditor.h"
#include "support/BareEngine.h"
#include "users/VrdUsers.h"

// Gives the bare engine object the queue editor and users registry its handler
// construction would make.
class VrdEventMasterTestPeer {
public:
    static void Set(VrdEventMaster* engine, VrdQueueEditor* editor, VrdUsers* users)
    {
        engine->qmanager = editor;
        engine->users.reset(users);
    }
};

namespace {

std::unique_ptr<ZmJsonDict> Parse(const std::string& text)
{
    std::string error;
    ZmJsonThing* thing =
        ZmJsonParseBuf(text.c_str(), error, "test", nullptr, nullptr, nullptr, kZmJsonConfigFile);
    EXPECT_TRUE(thing != nullptr && thing->m_kind == kZmJsonKindDict) << error;
    return std::unique_ptr<ZmJsonDict>(static_cast<ZmJsonDict*>(thing));
}

struct EngineWithEditor : ::testing::Test {
    void SetUp() override
    {
        engine = zmtest::BareEngine::Shared().engine();
        static VrdQueueEditor* shared =
            new VrdQueueEditor("qmanager", nullptr, nullptr, nullptr, nullptr, nullptr);
        editor = shared;
        auto* users = new VrdUsers(zmtest::BareEngine::Shared().dir().path() + "/users/");
        users->mkDefaultCrews();
        std::string message;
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
        std::string stamp = "stamp:";
        EXPECT_EQ(engine->CheckOneProfileNimbyAccess(c.profile, c.login, &stamp), c.allowed);
        EXPECT_EQ(stamp, "stamp:abc");
    }
    std::string stamp;
    EXPECT_FALSE(engine->CheckOneProfileNimbyAccess("nosuch", "tess", &stamp));
    EXPECT_EQ(stamp, "");
    EXPECT_TRUE(engine->CheckOneProfileNimbyAccess("render", "tess", nullptr));
}

TEST_F(EngineWithEditor, QueueBacklogFiguresResetEachCall)
{
    double f[5];
    engine->GetQManagerBacklog(&f[0], &f[1], &f[2], &f[3], &f[4]);
    editor->QueueRequest(new VrdRequest("/queue", "q=startupLoadComplete", 0, nullptr), true);
    for (int i = 0; i < 500 && !editor->HasFinishedStartupScan(); ++i) usleep(10000);
    ASSERT_TRUE(editor->HasFinishedStartupScan());
    engine->GetQManagerBacklog(&f[0], &f[1], &f[2], &f[3], &f[4]);
    EXPECT_EQ(f[1], 1.0);  // handled
    engine->GetQManagerBacklog(&f[0], &f[1], &f[2], &f[3], &f[4]);
    EXPECT_EQ(f[0] + f[1] + f[2] + f[3] + f[4], 0.0);
}

}  // namespace
