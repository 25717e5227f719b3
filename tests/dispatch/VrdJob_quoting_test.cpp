// A dispatch's start record quotes the blade's name on a connected session without waiting
// for the statement the state recorder is running on its own session.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dispatch/VrdJob.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "queue/VrdQueueEditor.h"
#include "support/JobModelHarness.h"
#include "support/PgFixture.h"

namespace {

using namespace std::chrono_literals;

// If the start record had to use the recorder's session, the call would block for what is left of
// the three seconds. The connected loader session gives it another way to quote.
TEST(StartRecordQuoting, DoesNotWaitForTheStateRecordersStatement)
{
    zmtest::PgServer& server = zmtest::PgServer::Shared();
    ASSERT_TRUE(server.ok()) << server.error();
    server.UseForSessions();
    ZmDatabase recorderSession;
    ZmDatabase loaderSession;
    ASSERT_EQ(recorderSession.Connect("dispatcher"), 0) << recorderSession.LastError().text;
    ASSERT_EQ(loaderSession.Connect("loader"), 0) << loaderSession.LastError().text;

    std::unique_ptr<VrdJob> job = zmtest::BuildJob(
        "{\"jid\": 42, \"user\": \"ann\"}",
        "{\"1\": {\"cid\": 1, \"tags\": [\"x\"], \"argv\": [\"a\"]}}",
        "[{\"data\": {\"tid\": 1, \"cids\": [1]}, \"children\": []}]", 1);
    // Drops statements queued while the job was built, so that the count of one below covers
    // StoreCmdState alone.
    zmtest::StateRecorder().Drain();
    VrdQueueEditor& editor = zmtest::QueueEditor();
    editor.dispatcher = &recorderSession;
    editor.loader = &loaderSession;

    // The recorder is inside a statement that lasts three seconds.
    std::thread recorder([&] { recorderSession.DBUpdate("busy", "SELECT pg_sleep(3)"); });
    // Gives the thread time to enter its statement. About 2.5 seconds of it then remain, well
    // above the one second allowed below.
    std::this_thread::sleep_for(500ms);
    VrdRequest request("/task", "q=nextcmd", 1700000000.5, nullptr);
    request.SetPeerInfo("b'7", "10.0.0.7", 9100);
    const auto before = std::chrono::steady_clock::now();
    job->StoreCmdState(job->tasks[1], 1, Active, 0, 0, &request, nullptr);
    const auto took = std::chrono::steady_clock::now() - before;
    recorder.join();
    // The editor is shared between tests while both sessions are locals, so its pointers are
    // cleared before the sessions are destroyed.
    editor.dispatcher = nullptr;
    editor.loader = nullptr;

    EXPECT_LT(took, 1s);
    const std::vector<std::string> sql = zmtest::StateRecorder().Drain();
    ASSERT_EQ(sql.size(), 1u);
    // The quote inside the name is doubled: b'7 becomes 'b''7'. The match covers only the start of
    // the statement.
    EXPECT_EQ(sql[0].rfind("SELECT ZembrelCommandStart(42, 1, 1, 1,'b''7','', 1, ", 0), 0u)
        << sql[0];
    job->assignedCmds.clear();
}

}  // namespace
