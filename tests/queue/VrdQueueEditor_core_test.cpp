// The queue editor's core services in process: the owner look-up and its one-entry cache on
// the real schema, the request-loop counters, and prune scheduling.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "queue/VrdQueueEditor.h"
#include "support/PgFixture.h"

using zmtest::PgServer;

namespace {

// One editor for the program, on a "dispatcher" session of the shared server. Like the
// engine's, it lives until the process ends (its worker is never stopped).
VrdQueueEditor& Editor()
{
    static ZmDatabase* dispatcher = [] {
        PgServer::Shared().UseForSessions();
        auto* session = new ZmDatabase();
        EXPECT_EQ(session->Connect("dispatcher"), 0) << session->LastError().text;
        return session;
    }();
    static VrdQueueEditor* editor =
        new VrdQueueEditor("qmanager", nullptr, nullptr, nullptr, dispatcher, nullptr);
    return *editor;
}

void Psql(const std::string& sql)
{
    std::string out;
    ASSERT_EQ(PgServer::Shared().Psql(sql, out), 0) << out;
}

template <class Done>
bool WaitFor(Done done)
{
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class OwnerLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(PgServer::Shared().ok()) << PgServer::Shared().error();
        Psql("DELETE FROM joblock; DELETE FROM ONLY job WHERE jid BETWEEN 7100 AND 7199;\n"
             "DELETE FROM ONLY job_archive WHERE jid BETWEEN 7100 AND 7199;\n"
             "INSERT INTO job (jid, owner, editpolicy) VALUES (7101, 'olga', ''),\n"
             "  (7102, 'olga', 'night'), (7103, '', 'night');\n"
             "INSERT INTO joblock (jid, lockowner) VALUES (7101, 'lars'), (7103, 'lars');\n"
             "INSERT INTO job_archive (jid, owner, editpolicy) VALUES (7150, 'arne', 'old');\n");
        Editor().dropCachedJobOwner(nullptr);
    }
};

TEST_F(OwnerLookup, AnswersOfTheSchema)
{
    struct Case {
        const char* jid;
        int rc;
        const char* owner;
        const char* policy;
        const char* lock;
    };
    const Case cases[] = {
        {"7101", 0, "olga", "", "lars"},       // owner, comma, comma, lock holder
        {"7102", 0, "olga", "night", ""},      // owner, comma, policy (no lock)
        {"7103", 0, "", "night", "lars"},      // an empty stored owner stays empty here
        {"7150", 1, "", "", ""},               // archived: not a live job
        {"7199", 1, "", "", ""},               // no row, no comma
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jid);
        std::string owner = "x", policy = "x", lock = "x";
        EXPECT_EQ(Editor().lookupJobOwnerInfo(c.jid, owner, policy, lock), c.rc);
        EXPECT_EQ(owner, c.owner);
        EXPECT_EQ(policy, c.policy);
        EXPECT_EQ(lock, c.lock);
    }

    std::string owner, policy, lock;
    EXPECT_EQ(Editor().lookupArchivedJobOwnerInfo("7150", owner, policy, lock), 0);
    EXPECT_EQ(owner + "|" + policy + "|" + lock, "arne|old|");
    EXPECT_EQ(Editor().lookupArchivedJobOwnerInfo("7101", owner, policy, lock), 1);
}

TEST_F(OwnerLookup, CacheAnswersWithoutQueryUntilDropped)
{
    std::string owner, policy, lock;
    ASSERT_EQ(Editor().lookupJobOwnerInfo("7101", owner, policy, lock), 0);
    // The row goes; the cached entry still answers.
    Psql("DELETE FROM ONLY job WHERE jid = 7101;");
    EXPECT_EQ(Editor().lookupJobOwnerInfo("7101", owner, policy, lock), 0);
    EXPECT_EQ(owner + "|" + policy + "|" + lock, "olga||lars");

    // A lock change of the cached job shows; of another job it does not.
    Editor().updateCachedJobLock("7102", "nobody");
    Editor().updateCachedJobLock("7101", "lena");
    EXPECT_EQ(Editor().lookupJobOwnerInfo("7101", owner, policy, lock), 0);
    EXPECT_EQ(lock, "lena");

    // Dropping another job's entry keeps it; dropping its own makes the next look-up ask.
    Editor().dropCachedJobOwner("7102");
    EXPECT_EQ(Editor().lookupJobOwnerInfo("7101", owner, policy, lock), 0);
    Editor().dropCachedJobOwner("7101");
    EXPECT_EQ(Editor().lookupJobOwnerInfo("7101", owner, policy, lock), 1);
    EXPECT_EQ(owner, "");

    // A look-up that found nothing cached nothing: the row, once there, is found.
    Psql("INSERT INTO job (jid, owner) VALUES (7101, 'omar');");
    EXPECT_EQ(Editor().lookupJobOwnerInfo("7101", owner, policy, lock), 0);
    EXPECT_EQ(owner, "omar");
}

TEST(QueueEditorCounters, BacklogFiguresAndReset)
{
    VrdQueueEditor& editor = Editor();
    double a, b, c, d;
    editor.GetQManagerBacklog(&a, &b, &c, &d);

    // A staged new job carries the turnstile's backlog (7) in its reply-code field.
    auto* load = new VrdRequest("/queue", "q=load&ldtype=n&jid=5&owner=olga", 0, nullptr);
    load->number = 7;
    editor.QueueRequest(load, true);
    editor.QueueRequest(new VrdRequest("/queue", "q=startupLoadComplete", 0, nullptr), true);
    ASSERT_TRUE(WaitFor([&] { return editor.HasFinishedStartupScan(); }));

    editor.GetQManagerBacklog(&a, &b, &c, &d);
    EXPECT_EQ(b, 2.0);  // handled
    EXPECT_EQ(c, 7.0);  // summed turnstile backlog
    EXPECT_EQ(d, 1.0);  // loads
    editor.GetQManagerBacklog(&a, &b, &c, &d);
    EXPECT_EQ(a + b + c + d, 0.0);
}

TEST(QueueEditorPrune, TwoRequestsBeforeThePassQueueOne)
{
    VrdQueueEditor& editor = Editor();
    double a, handled = 0, c, d;
    editor.GetQManagerBacklog(&a, &handled, &c, &d);
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.ScheduleInactivePrune();
        editor.ScheduleInactivePrune();
        // The worker takes the first prune and waits for the lock in the pass: anything
        // still in the inbox would be a second request.
        double total = 0;
        ASSERT_TRUE(WaitFor([&] {
            editor.GetQManagerBacklog(&a, &handled, &c, &d);
            total += handled;
            return total >= 1.0;
        }));
        EXPECT_EQ(total, 1.0);
        EXPECT_EQ(editor.InboxLength(), 0u);
        EXPECT_TRUE(editor.prunePending);
    }
    ASSERT_TRUE(WaitFor([&] {
        JxScopedLock hold(editor.jobSetLock);
        return !editor.prunePending;
    }));
    // With the mark cleared, the next call queues again.
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.ScheduleInactivePrune();
        EXPECT_TRUE(editor.prunePending);
    }
    // That pass must end before the program does: its worker still uses the job model's
    // global counters, which the exit destroys.
    VrdHandler::DrainQueues();
    VrdHandler::ClearThreads();
    EXPECT_TRUE(WaitFor([&] { return editor.LiveThreadCount() == 0; }));
    editor.ReapThreads();
}

}  // namespace
