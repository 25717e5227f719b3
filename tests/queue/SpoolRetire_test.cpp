// Job retirement by the spool turnstile on a real PostgreSQL with the engine's schema: the
// "archiver" session runs ZembrelJobDelete with the blame as an escaped literal.
#include <gtest/gtest.h>

#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "queue/VrdSpoolTurnstile.h"
#include "support/BareEngine.h"
#include "support/PgFixture.h"
#include "support/ScratchDir.h"

// Lends the engine a database session by storing the bare pointer. The caller keeps ownership and
// must set it back to null before the session is destroyed.
class VrdEventMasterTestPeer {
public:
    static void SetArchiver(VrdEventMaster* engine, ZmDatabase* session)
    {
        engine->dbArchiver = session;
    }
};

namespace {

TEST(SpoolRetire, BlameWrittenAsLiteral)
{
    zmtest::PgServer& server = zmtest::PgServer::Shared();
    ASSERT_TRUE(server.ok()) << server.error();
    server.UseForSessions();
    ZmDatabase archiver;
    ASSERT_EQ(archiver.Connect("archiver"), 0) << archiver.LastError().text;
    std::string out;
    // Job 7799, used in the cases below, is left out on purpose.
    ASSERT_EQ(server.Psql("INSERT INTO job (jid, owner) VALUES (7701, 'tess'), (7702, 'ann')", out),
              0)
        << out;

    VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
    VrdEventMasterTestPeer::SetArchiver(engine, &archiver);
    // HandleRequest is called directly, so each retirement runs on the test's own thread and the
    // results can be read straight after the loop.
    VrdSpoolTurnstile turnstile("spoolDB-retire", 0, nullptr, engine);
    zmtest::ScratchDir dir("zmretire");
    const std::string logPath = dir.path() + "/log";
    ASSERT_EQ(zmLogSetLogFile(logPath.c_str()), 0);
    // The outcome of a retirement shows as a DEBUG line, so the level is raised for the loop and
    // put back afterwards.
    const int level = zmLogGetLogLevel();
    zmLogSetLogLevel(kZmLogDebug);

    struct Case {
        const char* jid;
        const char* user;
        const char* blame;
        const char* line;  // the DEBUG line
    };
    // The first blame holds quotes and a backslash, both of which can matter inside an SQL
    // literal. The second is empty, the third job does not exist, and the last id is not a number;
    // those last two must end in "db fail".
    const Case cases[] = {
        {"7701", "tess", "o'brien \\ 'x'", "retire J7701 u=tess complete"},
        {"7702", "ann", "", "retire J7702 u=ann complete"},
        {"7799", "tess", "x", "retire J7799 u=tess db fail"},
        {"77;1", "tess", "x", "retire J77;1 u=tess db fail"},
    };
    for (const Case& c : cases) {
        VrdRequest* request = new VrdRequest(VrdRequest::VrdReqJobRetire, nullptr, engine, 0);
        request->requestMap["jid"] = c.jid;
        request->requestMap["user"] = c.user;
        request->requestMap["blame"] = c.blame;
        turnstile.HandleRequest(request, nullptr);
    }
    zmLogSetLogLevel(ZmLogLevel(level));
    zmLogSetLogFile("stdout");
    // Undone before the checks, because a failing ASSERT returns at once and the shared engine
    // would be left pointing at a destroyed local session.
    VrdEventMasterTestPeer::SetArchiver(engine, nullptr);

    const std::string log = zmtest::ScratchDir::read(logPath);
    for (const Case& c : cases)
        EXPECT_NE(log.find(std::string("DEBUG  ") + c.line + "\n"), std::string::npos) << log;
    ASSERT_EQ(server.Psql("SELECT jid, deleteblame FROM ONLY job_archive WHERE jid IN (7701, 7702)"
                          " ORDER BY jid",
                          out),
              0)
        << out;
    // The blame is stored character for character, with no doubled quote or backslash left over
    // from the escaping. The empty one prints nothing after the bar.
    EXPECT_EQ(out, "7701|o'brien \\ 'x'\n7702|");
    ASSERT_EQ(server.Psql("SELECT count(*) FROM ONLY job WHERE jid IN (7701, 7702)", out), 0);
    EXPECT_EQ(out, "0");
}

}  // namespace
