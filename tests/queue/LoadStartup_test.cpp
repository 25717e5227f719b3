// The start-up job scan on the real engine with its own PostgreSQL: a first start with no
// unfinished jobs closes the scan with none; jobs put in while it runs are loaded back by
// the next start in job-id order, a job that the database now reports done is not counted,
// and the scan is closed (the assigner's signal to hand out work) once all were handled.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/EngineProcess.h"

namespace {

// Jobs 10 and 30 have a ready task; 20 finished its only task although its row still counts
// one ready (the scan reads the counters, the load the tasks); 15 is deleted and 25 has
// nothing to run, so neither is looked at.
const char kJobs[] = R"SQL(
INSERT INTO job (jid, owner) VALUES (10, 'ann'), (20, 'ann'), (30, 'bob'), (15, 'ann'),
  (25, 'ann');
INSERT INTO task (jid, tid, cids, state) VALUES (10, 1, '{1}', 'ready'), (20, 1, '{1}', 'done'),
  (30, 1, '{1}', 'ready'), (15, 1, '{1}', 'ready'), (25, 1, '{1}', 'blocked');
INSERT INTO command (jid, cid, tid, argv, tags, state) VALUES
  (10, 1, 1, '{r}', '{t}', 'ready'), (20, 1, 1, '{r}', '{t}', 'done'),
  (30, 1, 1, '{r}', '{t}', 'ready'), (15, 1, 1, '{r}', '{t}', 'ready'),
  (25, 1, 1, '{r}', '{t}', 'blocked');
UPDATE ONLY job SET numready = 1 WHERE jid = 20;
UPDATE ONLY job SET deletetime = now() WHERE jid = 15;
)SQL";

size_t Find(const std::string& text, const std::string& part)
{
    return text.find(part);
}

TEST(StartupScanEngine, LoadsUnfinishedJobsInIdOrderThenCloses)
{
    zmtest::EngineProcess engine;
    // The engine makes its database on its first start: no jobs yet.
    ASSERT_TRUE(engine.Start({"--trace"})) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog("job queue load:  runnable subset=0 (")) << engine.Log();
    std::string first = engine.Log();
    EXPECT_NE(Find(first, "restore jid checkpoints: (none)"), std::string::npos);
    EXPECT_NE(Find(first, "job queue rescan:  nvis=0 ("), std::string::npos);

    std::string out;
    ASSERT_EQ(engine.Psql(kJobs, out), 0) << out;
    ASSERT_EQ(engine.Stop(SIGTERM), 0);
    const size_t seen = engine.Log().size();

    ASSERT_TRUE(engine.Start({"--trace"})) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog("job queue load:  runnable subset=2 (")) << engine.Log();
    const std::string text = engine.Log().substr(seen);
    EXPECT_NE(Find(text, "restore jid checkpoints: 10 20 30\n"), std::string::npos) << text;
    EXPECT_NE(Find(text, "job queue rescan:  nvis=3 ("), std::string::npos) << text;
    const size_t j10 = Find(text, "job Loaded J10 for unknown chkpt-restore");
    const size_t j20 = Find(text, "job J20 unknown, Done");
    const size_t j30 = Find(text, "job Loaded J30 for unknown chkpt-restore");
    const size_t closed = Find(text, "job queue load:  runnable subset=2 (");
    ASSERT_NE(j10, std::string::npos) << text;
    ASSERT_NE(j20, std::string::npos) << text;
    ASSERT_NE(j30, std::string::npos) << text;
    EXPECT_LT(j10, j20);
    EXPECT_LT(j20, j30);
    EXPECT_LT(j30, closed);
    EXPECT_EQ(Find(text, "J15"), std::string::npos) << "a deleted job is not loaded";
    EXPECT_EQ(Find(text, "job Loaded J25"), std::string::npos) << "nothing to run: not loaded";
    EXPECT_EQ(engine.Stop(SIGTERM), 0);
}

}  // namespace
