// "jshuffle" in the test process on the real schema: one user's named jobs take the best
// places and priorities of that user's affected jobs, in queue order; the job set, the job
// rows, the bulk mailbox notice and the notes follow, and a shuffle that cannot be done
// changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "support/EditorRig.h"
#include "support/LogCapture.h"

namespace {

using zmtest::EditorRig;

// Queue order: A 7401 (priority 3, pil 10), bob's X 7402 (3, 15), B 7403 (2, 20),
// C 7404 (2, 30), D 7405 (1, 40); all but X are ann's.
const char kRows[] = R"SQL(
DELETE FROM ONLY job WHERE jid BETWEEN 7400 AND 7499;
INSERT INTO job (jid, owner, pil, priority) VALUES (7401, 'ann', 10, 3), (7402, 'bob', 15, 3),
  (7403, 'ann', 20, 2), (7404, 'ann', 30, 2), (7405, 'ann', 40, 1);
INSERT INTO task (jid, tid, cids, state)
  SELECT jid, 1, '{1}', 'ready' FROM ONLY job WHERE jid BETWEEN 7401 AND 7405;
INSERT INTO command (jid, cid, tid, argv, tags, state)
  SELECT jid, 1, 1, '{r}', '{t}', 'ready' FROM ONLY job WHERE jid BETWEEN 7401 AND 7405;
)SQL";

// Folds the rig's rows into one string, "jid:pil/priority" for each row sorted by jid, so a single
// comparison covers rows that changed and rows that had to stay as they were.
constexpr char kRowsQuery[] =
    "SELECT string_agg(jid || ':' || pil || '/' || priority, ' ' ORDER BY jid) FROM ONLY job "
    "WHERE jid BETWEEN 7401 AND 7405";
// What kRowsQuery gives straight after kRows. Cases that must change nothing expect exactly this
// text, the parked case included, since parking leaves the row alone.
constexpr char kStartRows[] = "7401:10/3 7402:15/3 7403:20/2 7404:30/2 7405:40/1";

// The rig's jobs in the editor's queue order.
std::vector<unsigned long long> QueueOrder()
{
    VrdQueueEditor& editor = *EditorRig::Get().editor;
    std::vector<unsigned long long> order;
    // The walk needs a stable set, so the lock is held until the function returns.
    JxScopedLock hold(editor.jobSetLock);
    for (VrdJob* job : editor.jobSet)
        if (job->jid >= 7401 && job->jid <= 7405) order.push_back(job->jid);
    return order;
}

// Clears what an earlier test or case left loaded. A jid that is not live yields null, and
// deleting null does nothing, so it can run before the first load as well as after the last test.
void UnloadAll()
{
    VrdQueueEditor& editor = *EditorRig::Get().editor;
    JxScopedLock hold(editor.jobSetLock);
    for (unsigned long long jid = 7401; jid <= 7405; ++jid)
        delete editor.FindLiveJobByJid(jid, true, true);
}

class JobShuffle : public ::testing::Test {
protected:
    // Builds the start state from scratch: jobs out of memory, rows rewritten, jobs loaded again
    // in jid order. The table test also calls it directly before each of its cases, so it must
    // work on a dirty editor, not just on a new one.
    void SetUp() override
    {
        EditorRig& rig = EditorRig::Get();
        ASSERT_TRUE(rig.ok()) << zmtest::PgServer::Shared().error();
        // Must come before the loads below, because a job that is still live would be refused as
        // already loaded instead of taking up the fresh row.
        UnloadAll();
        ASSERT_EQ(rig.Psql(kRows), "");
        for (const char* jid : {"7401", "7402", "7403", "7404", "7405"}) {
            std::string message;
            ASSERT_EQ(rig.editor->loadOneJob("", jid, message, 1000, 'n', nullptr), 200) << message;
        }
        // Every expectation is written against this order, so a wrong start is reported here and
        // not as a puzzling shuffle result.
        ASSERT_EQ(QueueOrder(), (std::vector<unsigned long long>{7401, 7402, 7403, 7404, 7405}));
        // Loading has sent notices of its own. Reading both logs now and dropping the result
        // leaves them empty, so what a test reads later comes from the shuffle.
        rig.Monitor();
        rig.Notes();
    }
    void TearDown() override { UnloadAll(); }
};

// The note expected for one named job. It depends on nothing but the jid, as caller and owner are
// ann in all the cases.
std::string Note(const char* jid)
{
    return std::string("/note?q=add&notetype=comment&itemtype=job&itemid=") + jid +
           "&notetext=shuffle+user+jobs&client=ann&jowner=ann @ann";
}

TEST_F(JobShuffle, PlacesPrioritiesRowsAndNotices)
{
    struct Case {
        const char* name;
        const char* query;  // of the request (the caller is ann)
        std::vector<unsigned long long> jids;
        bool parkC;  // C is on the parked list, out of the queue
        int status;
        const char* message;
        std::vector<unsigned long long> order;
        const char* rows;
        std::string bulk;  // the mailbox notice's payload, empty: none
        std::vector<std::string> notes;
    };
    // The affected jobs keep the same set of pil/priority pairs and swap who holds which. In the
    // first case ann's pairs are 10/3, 20/2, 30/2, 40/1: D takes 10/3, then A, B and C take the
    // rest in their old order. Bob's X keeps 15/3 and so stays second. With insertbefore=7404 the
    // pairs in play are just 30/2 and 40/1. The bulk payload lists changed jobs in their new
    // order, while the notes follow the request's order, with a duplicate jid noted twice.
    const Case cases[] = {
        {"D leads: each job between moves one place down", "q=jshuffle", {7405}, false, 200, "",
         {7405, 7402, 7401, 7403, 7404}, "7401:20/2 7402:15/3 7403:30/2 7404:40/1 7405:10/3",
         "\"updates\", [{\"jid\": 7405, \"pil\": 10, \"priority\": 3},"
         "{\"jid\": 7401, \"pil\": 20, \"priority\": 2},"
         "{\"jid\": 7403, \"pil\": 30, \"priority\": 2},"
         "{\"jid\": 7404, \"pil\": 40, \"priority\": 1}]",
         {Note("7405")}},
        {"from C on: A and B keep their places", "q=jshuffle&insertbefore=7404", {7405}, false,
         200, "", {7401, 7402, 7403, 7405, 7404},
         "7401:10/3 7402:15/3 7403:20/2 7404:40/1 7405:30/2",
         "\"updates\", [{\"jid\": 7405, \"pil\": 30, \"priority\": 2},"
         "{\"jid\": 7404, \"pil\": 40, \"priority\": 1}]",
         {Note("7405")}},
        {"named jobs keep their queue order, whatever the request's", "q=jshuffle", {7405, 7403},
         false, 200, "", {7403, 7402, 7405, 7401, 7404},
         "7401:30/2 7402:15/3 7403:10/3 7404:40/1 7405:20/2",
         "\"updates\", [{\"jid\": 7403, \"pil\": 10, \"priority\": 3},"
         "{\"jid\": 7405, \"pil\": 20, \"priority\": 2},"
         "{\"jid\": 7401, \"pil\": 30, \"priority\": 2},"
         "{\"jid\": 7404, \"pil\": 40, \"priority\": 1}]",
         {Note("7405"), Note("7403")}},
        {"a job that leads already: no effect", "q=jshuffle", {7401}, false, 200, "",
         {7401, 7402, 7403, 7404, 7405}, kStartRows, "", {}},
        {"a job named twice is one job", "q=jshuffle", {7403, 7403}, false, 200, "",
         {7403, 7402, 7401, 7404, 7405}, "7401:20/2 7402:15/3 7403:10/3 7404:30/2 7405:40/1",
         "\"updates\", [{\"jid\": 7403, \"pil\": 10, \"priority\": 3},"
         "{\"jid\": 7401, \"pil\": 20, \"priority\": 2}]",
         {Note("7403"), Note("7403")}},
        {"a job that is not loaded", "q=jshuffle", {7405, 7499}, false, 400,
         "jshuffle of more jids than dispatchable jobs", {7401, 7402, 7403, 7404, 7405},
         kStartRows, "", {}},
        {"another user's job is not the user's to find", "q=jshuffle", {7402}, false, 400,
         "jshuffle of more jids than dispatchable jobs", {7401, 7402, 7403, 7404, 7405},
         kStartRows, "", {}},
        {"a parked job is out of the queue", "q=jshuffle", {7404}, true, 400,
         "jshuffle of more jids than dispatchable jobs", {7401, 7402, 7403, 7405}, kStartRows,
         "", {}},
    };
    EditorRig& rig = EditorRig::Get();
    VrdQueueEditor& editor = *rig.editor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has run this once already; running it again per case gives each one the
        // start rows, whatever the case before did.
        SetUp();
        // A failed assertion in SetUp returns from SetUp alone, so the loop has to check for it
        // before going on.
        if (HasFatalFailure()) return;
        if (c.parkC) {
            JxScopedLock hold(editor.jobSetLock);
            // Parking by hand: the job is taken out of the live set and put on the parked list
            // under one lock, so no other thread sees it in neither place.
            editor.parkedJobs.push_back(editor.FindLiveJobByJid(7404, true, false));
        }
        std::unique_ptr<VrdRequest> request(rig.Internal("/queue", c.query, "ann"));
        std::string user = "ann";
        // The handler gets copies of the user and the jids, which keeps the constant table intact
        // whatever it does with its arguments.
        std::vector<unsigned long long> jids = c.jids;
        // A leftover text that the handler must replace: successful cases expect an empty message,
        // so leaving it untouched would fail.
        std::string message = "stale";
        EXPECT_EQ(editor.handleJobShuffleForUser(user, jids, request.get(), message), c.status);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(QueueOrder(), c.order);
        EXPECT_EQ(rig.Psql(kRowsQuery), c.rows);
        std::vector<std::string> bulk;
        if (!c.bulk.empty()) bulk.push_back("/monitor q=j_bulk | " + c.bulk);
        // Compares the whole list, so a second notice or an unexpected one fails as surely as a
        // missing one.
        EXPECT_EQ(rig.Monitor(), bulk);
        EXPECT_EQ(rig.Notes(), c.notes);
    }
}

TEST_F(JobShuffle, LogLinesAndDatabaseFailure)
{
    EditorRig& rig = EditorRig::Get();
    VrdQueueEditor& editor = *rig.editor;
    zmtest::LogCapture log(kZmLogInfo);
    std::unique_ptr<VrdRequest> request(rig.Internal("/queue", "q=jshuffle", "ann"));
    std::string user = "ann";
    std::string message;
    // 7401 is ann's first job already, so the call succeeds without moving anything and the log
    // line ends in "(no effect)".
    std::vector<unsigned long long> jids = {7401};
    EXPECT_EQ(editor.handleJobShuffleForUser(user, jids, request.get(), message), 200);
    // The queue has 7404 before 7405, yet the log line checked below names them as requested, 7405
    // first.
    jids = {7405, 7404};
    EXPECT_EQ(editor.handleJobShuffleForUser(user, jids, request.get(), message), 200);
    const std::string text = log.Text();
    EXPECT_NE(text.find("job shuffle /ann/J7401... by ann (no effect)"), std::string::npos)
        << text;
    // The newline right after "ann" is part of the match: it shows that this line carries no "(no
    // effect)".
    EXPECT_NE(text.find("job shuffle /ann/J7405,7404, by ann\n"), std::string::npos) << text;
    // Drops the notices and notes of the successful shuffle, so the empty lists expected at the
    // end speak for the failing call alone.
    rig.Monitor();
    rig.Notes();

    // The rows cannot take the call: the new order stays in memory, nothing is announced.
    ASSERT_EQ(rig.Psql("REVOKE EXECUTE ON FUNCTION zembreljobsupdatepilspris(text) "
                       "FROM dispatcher"),
              "");
    jids = {7403};
    EXPECT_EQ(editor.handleJobShuffleForUser(user, jids, request.get(), message), 500);
    // The right is given back before the checks, since the rig's database is shared with whatever
    // test runs next.
    rig.Psql("GRANT EXECUTE ON FUNCTION zembreljobsupdatepilspris(text) TO dispatcher");
    EXPECT_NE(message.find("permission denied"), std::string::npos) << message;
    // 7403 was the last of ann's jobs after the second shuffle, so finding it in front proves that
    // the failed call did reorder the set in memory.
    EXPECT_EQ(QueueOrder().front(), 7403u);
    EXPECT_EQ(rig.Monitor(), std::vector<std::string>{});
    EXPECT_EQ(rig.Notes(), std::vector<std::string>{});
}

}  // namespace
