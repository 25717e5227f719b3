// The statistics measure the database server's backends: the engine lists them on its
// "bootstrap" session of a real PostgreSQL server, and the database figures of a sample
// follow the work they do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "support/BareEngine.h"
#include "support/PgFixture.h"
#include "support/ScratchDir.h"

// Gives a bare engine object the "bootstrap" session the handler construction would make.
class VrdEventMasterTestPeer {
public:
    static void SetBootstrap(VrdEventMaster* engine, ZmDatabase* session)
    {
        engine->dbBootstrap = session;
    }
};

namespace {

using zmtest::PgServer;

// The parent pid of a live process, 0 when it is gone.
int parentPid(int pid)
{
    const std::string stat = zmtest::ScratchDir::read("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z')
        return 0;
    return parent;
}

// The shared engine object without handlers, with `session` as its "bootstrap" session for
// as long as this lives.
struct EngineWithSession {
    explicit EngineWithSession(ZmDatabase* session)
        : engine(zmtest::BareEngine::Shared().engine())
    {
        VrdEventMasterTestPeer::SetBootstrap(engine, session);
    }
    ~EngineWithSession() { VrdEventMasterTestPeer::SetBootstrap(engine, nullptr); }
    VrdEventMaster* const engine;
};

class BackendsOnServer : public ::testing::Test {
protected:
    static PgServer& server() { return PgServer::Shared(); }

    void SetUp() override
    {
        ASSERT_TRUE(server().ok()) << server().error();
        server().UseForSessions();
        ASSERT_EQ(bootstrap.Connect("bootstrap"), 0) << bootstrap.LastError().text;
    }

    ZmDatabase bootstrap;
};

TEST_F(BackendsOnServer, ListedPidsAreTheServersLiveBackends)
{
    const int postmaster = ZmDatabase::s_dbPid.load();
    ASSERT_GT(postmaster, 0);
    std::string own;
    ASSERT_EQ(bootstrap.DBFetchText("own", "SELECT pg_backend_pid()", own, nullptr, nullptr), 0);

    EngineWithSession bare(&bootstrap);
    std::vector<int> pids = {postmaster};
    bare.engine->CollectCurrentDBBackendPids(pids);

    ASSERT_GT(pids.size(), 1u);
    EXPECT_EQ(pids.front(), postmaster) << "appended, not replaced";
    EXPECT_NE(std::find(pids.begin(), pids.end(), atoi(own.c_str())), pids.end())
        << "the bootstrap session's own backend is listed";
    for (size_t i = 1; i < pids.size(); ++i)
        EXPECT_EQ(parentPid(pids[i]), postmaster) << "pid " << pids[i];
}

TEST_F(BackendsOnServer, FailedListingLogsAndLeavesTheList)
{
    zmtest::ScratchDir dir("zmbackends");
    const std::string logPath = dir.path() + "/log";
    ASSERT_EQ(zmLogSetLogFile(logPath.c_str()), 0);

    ZmDatabase unconnected;  // never connected: every statement fails
    EngineWithSession bare(&unconnected);
    std::vector<int> pids = {7};
    bare.engine->CollectCurrentDBBackendPids(pids);
    zmLogSetLogFile("stdout");

    EXPECT_EQ(pids, std::vector<int>{7});
    const std::string expected =
        std::string("NOTICE db client enumeration failed: ") + kZmDbNoConnectionReply + "\n";
    EXPECT_NE(zmtest::ScratchDir::read(logPath).find(expected), std::string::npos) << zmtest::ScratchDir::read(logPath);
}

// The newest value of a series in a sample's raw text ("  \"name\": value,\n...").
double latestValue(const VrdRequest& sample, const char* series)
{
    const std::string key = std::string("\"") + series + "\": ";
    const size_t at = sample.requestText.find(key);
    return at == std::string::npos ? -1.0 : atof(sample.requestText.c_str() + at + key.size());
}

TEST_F(BackendsOnServer, DatabaseFiguresFollowTheBackendsWork)
{
    // A session whose backend is busy between two samples.
    ZmDatabase worker;
    ASSERT_EQ(worker.Connect("dashboard"), 0) << worker.LastError().text;

    EngineWithSession bare(&bootstrap);
    int parameters[3] = {4, 0, 0};  // a sample at every call; backends listed once
    VrdStatistics stats(parameters, int(getpid()), ZmDatabase::s_dbPid.load());
    std::unique_ptr<VrdRequest> first(stats.UpdateStats(0, 1, 1000.0, bare.engine));
    ASSERT_NE(first, nullptr);

    std::string count;
    ASSERT_EQ(worker.DBFetchText("busy", "SELECT count(*) FROM generate_series(1, 3000000)",
                                 count, nullptr, nullptr),
              0)
        << count;
    std::unique_ptr<VrdRequest> second(stats.UpdateStats(0, 1, 1001.0, bare.engine));
    ASSERT_NE(second, nullptr);
    EXPECT_GT(latestValue(*second, "dbcpu"), 0.0) << second->requestText;
}

}  // namespace
