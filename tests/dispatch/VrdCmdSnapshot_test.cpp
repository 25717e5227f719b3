// The dispatch JSON a blade receives, the command start and end log lines, and the command
// pool.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dispatch/VrdCmdPool.h"
#include "dispatch/VrdCmdSnapshot.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "support/ScratchDir.h"

namespace {

// The snapshot of the documented example message.
VrdCmdSnapshot exampleSnapshot()
{
    // Several fields hold finished JSON that goes into the message as it stands: the environment
    // key, the directory maps and the arguments bring their own brackets, while the blade list
    // brings only the quotes. Plain texts such as the owner are quoted and escaped by
    // FormatSnapshot.
    VrdCmdSnapshot s;
    s.owner = "artist1";
    s.jid = 1042;
    s.tid = 7;
    s.cid = 12;
    s.rev = 1;
    s.slots = 1;
    s.spoolHost = "ws12";
    s.spoolAddr = "192.0.2.12";
    s.cwd = "/home/artist1/shot4";
    s.svcKeys = "linux64";
    s.projects = "shot4";
    s.envKey = "[\"default\"]";
    s.dirmaps = "[]";
    s.bladeList = "\"blade7/192.0.2.7:9005\"";
    s.argv = "[\"render\", \"-f\", \"12\"]";
    return s;
}

// The comparison is exact to the character, including line breaks, blanks and the closing carriage
// return and line feed. A change to the message's layout has to be made here as well.
const char kExampleMessage[] =
    "{\n"
    " \"uid\": \"artist1\", \"jid\": 1042, \"tid\": 7, \"cid\": 12, \"rev\": 1, \"slots\": 1,\n"
    " \"cmdtype\": \"remote\", \"expands\": 0,\n"
    " \"recover\": 0, \"rpass\": [0, 1.00, 0],\n"
    " \"spoolhost\": \"ws12\", \"spooladdr\": \"192.0.2.12\",\n"
    " \"udir\": \"/home/artist1/shot4\",\n"
    " \"svckey\": \"linux64\",\n"
    " \"projects\": \"shot4\",\n"
    " \"envkey\": [\"default\"],\n"
    " \"dirmaps\": [],\n"
    " \"runtimebounds\": [0,0],\n"
    " \"srv\": [\"blade7/192.0.2.7:9005\"],\n"
    " \"argv\": [\"render\", \"-f\", \"12\"],\n"
    " \"inmsg\": \"\"\n"
    "}\r\n";

// Replaces the first occurrence of `from` in `text` by `to`.
std::string patched(std::string text, const std::string& from, const std::string& to)
{
    // A text that is not found fails the test but leaves the message unchanged, since replacing at
    // npos would throw. Only the first hit is replaced, so `from` has to be long enough to name
    // the right place.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Each row changes the example in one respect and describes the expected message as a patch of the
// example, so all the rest of the message is checked to have stayed the same.
TEST(VrdCmdSnapshot, DispatchJson)
{
    const std::string example = kExampleMessage;
    struct Case {
        const char* name;
        void (*change)(VrdCmdSnapshot&);
        const char* bladeAddr;
        std::string expected;
    } cases[] = {
        {"example", [](VrdCmdSnapshot&) {}, "192.0.2.7", example},
        {"remote on the spooling host", [](VrdCmdSnapshot&) {}, "192.0.2.12",
         patched(example, "\"remote\"", "\"remote_on_local\"")},
        {"local", [](VrdCmdSnapshot& s) { s.local = 1; }, "192.0.2.12", patched(example, "\"remote\"", "\"local\"")},
        {"expands without a file", [](VrdCmdSnapshot& s) { s.expands = 1; }, "192.0.2.7",
         patched(example, "\"expands\": 0", "\"expands\": 1")},
        {"expands into a file",
         [](VrdCmdSnapshot& s) {
             // With a file name the "expands" member changes from a number to a quoted text, and
             // the quote inside the name is escaped.
             s.expands = 1;
             s.expandFile = "x\"y.json";
         },
         "192.0.2.7", patched(example, "\"expands\": 0", "\"expands\": \"x\\\"y.json\"")},
        {"resumed with a checkpoint",
         [](VrdCmdSnapshot& s) {
             // Both values matter: the checkpoint turns "recover" to 1, and pass 2 changes the
             // pass triple from [0, 1.00, 0] to [2, 0.20, 0].
             s.resumePass = 2;
             s.hasCheckpoint = 1;
         },
         "192.0.2.7", patched(example, "\"recover\": 0, \"rpass\": [0, 1.00, 0]", "\"recover\": 1, \"rpass\": [2, 0.20, 0]")},
        {"yield test", [](VrdCmdSnapshot& s) { s.resumeWhile = "[\"a\"]"; }, "192.0.2.7",
         patched(example, ",\n \"inmsg\"", ",\n \"yieldtest\": [\"a\"],\n \"inmsg\"")},
        {"no projects", [](VrdCmdSnapshot& s) { s.projects.clear(); }, "192.0.2.7",
         patched(example, "\"projects\": \"shot4\"", "\"projects\": \"\"")},
        {"run-time bounds", [](VrdCmdSnapshot& s) { s.minRunSecs = 1.5f; s.maxRunSecs = 3600; }, "192.0.2.7",
         patched(example, "[0,0]", "[1.5,3600]")},
        {"quoted texts escaped",
         [](VrdCmdSnapshot& s) {
             // Covers a quote, a line break and backslashes. The line break becomes a backslash
             // and an "n", so the message keeps its line structure.
             s.owner = "a\"b";
             s.msg = "line\nnext \\ end";
             s.cwd = "C:\\work";
         },
         "192.0.2.7",
         patched(patched(patched(example, "\"artist1\"", "\"a\\\"b\""), "\"inmsg\": \"\"", "\"inmsg\": \"line\\nnext \\\\ end\""),
                 "\"/home/artist1/shot4\"", "\"C:\\\\work\"")},
        {"two blades", [](VrdCmdSnapshot& s) { s.bladeList = "\"b1/10.0.0.1:9005\", \"b2/10.0.0.2:9005\""; },
         "192.0.2.7", patched(example, "[\"blade7/192.0.2.7:9005\"]", "[\"b1/10.0.0.1:9005\", \"b2/10.0.0.2:9005\"]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdCmdSnapshot s = exampleSnapshot();
        c.change(s);
        std::string addr = c.bladeAddr;
        // The output starts with other text to show that FormatSnapshot replaces it and does not
        // append.
        std::string out = "left over";
        s.FormatSnapshot(out, addr);
        EXPECT_EQ(out, c.expected);
        // What the blade receives is JSON.
        std::string error;
        ZmJsonThing* parsed = ZmJsonParseBuf(out.c_str(), error);
        EXPECT_NE(parsed, nullptr) << error;
        delete parsed;
    }
}

// Sends the log to a scratch file and reads it back piece by piece. Each test has to take the
// lines of one action before it starts the next.
class SnapshotLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.file("engine.log");
        ASSERT_EQ(zmLogSetLogFile(path_.c_str()), 0);
        zmLogSetLogLevel(kZmLogInfo);
    }
    // The log target outlives the fixture, so it is set back before the scratch directory with the
    // file goes away.
    void TearDown() override { zmLogSetLogFile("stderr"); }
    // The log text written since the last call.
    std::string newLines()
    {
        std::string all = zmtest::ScratchDir::read(path_);
        // The start is limited to the file's length because substr throws when it begins past the
        // end.
        std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }

    zmtest::ScratchDir dir_{"snapshotlog"};
    std::string path_;
    size_t seen_ = 0;
};

TEST_F(SnapshotLogTest, StartAndExitLines)
{
    VrdCmdSnapshot s = exampleSnapshot();
    s.state = Active;
    s.GenerateActiveStatusLogEntry();
    // The identifier is built from job, task, command and revision: 1042, 7, 12 and 1 give
    // J1042/T7/C12.1.
    EXPECT_NE(newLines().find("* Active J1042/T7/C12.1 \"blade7/192.0.2.7:9005\""), std::string::npos);

    // The kind of exit picks the last label: "restart" without an exit, "signal" for a kill and
    // "exit" for a normal end or a pending retry. State and skip pick the first word. Code 222 on
    // a kill is the exception and reads "declared lost", and a skipped command that was killed
    // reads "Killed(via Skip)" and not "Skipped".
    struct Case {
        const char* name;
        VrdCmdState state;
        unsigned exitKind;
        uint8_t code;
        bool skip;
        bool checkpointed;
        const char* expected;
    } cases[] = {
        {"restarted", Blocked, kVrdExitNone, 0, false, false, "* Restarted J1042/T7/C12.1 restart(0) 12.50s"},
        {"skipped", Done, kVrdExitNone, 0, true, false, "* Skipped J1042/T7/C12.1 restart(0) 12.50s"},
        {"no exit", Done, kVrdExitNone, 3, false, false, "* Done   J1042/T7/C12.1 restart(3) 12.50s"},
        {"declared lost", Error, kVrdExitKilled, 222, false, false,
         "* Error  J1042/T7/C12.1 declared lost, blade verify(0) 12.50s"},
        {"killed via skip", Done, kVrdExitKilled, 9, true, false, "* Killed(via Skip) J1042/T7/C12.1 signal(9) 12.50s"},
        {"killed", Error, kVrdExitKilled, 15, false, false, "* Killed J1042/T7/C12.1 signal(15) 12.50s"},
        {"done with checkpoint", Done, kVrdExitExited, 0, false, true, "* Done(chkpt) J1042/T7/C12.1 exit(0) 12.50s"},
        {"error exit", Error, kVrdExitExited, 200, false, false, "* Error  J1042/T7/C12.1 exit(200) 12.50s"},
        {"retry pending", Error, kVrdExitRetryPending, 1, false, false, "* Error  J1042/T7/C12.1 exit(1) 12.50s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same snapshot serves all rows, so each one sets every field that the wording depends
        // on.
        s.state = c.state;
        s.exitKind = c.exitKind;
        s.exitCode = c.code;
        s.skip = c.skip;
        s.checkpointed = c.checkpointed;
        s.secs = 12.5;
        std::string peer = "bladepeer";
        s.GenerateExitStatusLogEntry(peer);
        std::string line = newLines();
        EXPECT_NE(line.find(std::string(c.expected) + " \"blade7/192.0.2.7:9005\""), std::string::npos) << line;
        // The peer's name is passed in but does not appear: the line names the blade from the
        // snapshot's blade list.
        EXPECT_EQ(line.find("bladepeer"), std::string::npos);
    }
}

// The pool's block list is read under the pool's own lock. More than one block means that the
// records of the first were used up.
size_t blockCount(VrdCmdPool& pool)
{
    JxScopedLock hold(pool.poolLock);
    return pool.blocks.size();
}

TEST(VrdCmdPool, TakeAndReturn)
{
    VrdCmdPool pool;
    // The constructor registers the pool in this static pointer. RecycleCmd takes no pool argument
    // and depends on it.
    ASSERT_EQ(VrdCmdPool::theCmdPool, &pool);
    std::set<VrdCmd*> taken;
    VrdCmd* first = pool.NewCmdFromPool();
    taken.insert(first);
    EXPECT_EQ(blockCount(pool), 1u);
    // One record is already taken, so this empties the first block exactly. The set drops
    // duplicates, so its size proves that no record was handed out twice.
    for (int i = 1; i < VrdCmdPool::kBlockSize; ++i) taken.insert(pool.NewCmdFromPool());
    EXPECT_EQ(taken.size(), static_cast<size_t>(VrdCmdPool::kBlockSize));
    EXPECT_EQ(blockCount(pool), 1u);
    // The block has no record left, so this call has to add a second one.
    VrdCmd* second = pool.NewCmdFromPool();
    EXPECT_EQ(blockCount(pool), 2u);
    EXPECT_EQ(taken.count(second), 0u);

    // A returned record is the next handed out, cleared.
    first->cid = 77;
    first->argv = "[\"x\"]";
    first->MutableRare().msg = "note";
    first->state = Done;
    VrdCmdPool::RecycleCmd(first);
    EXPECT_EQ(first->cid, 77);  // cleared only when handed out again
    VrdCmd* again = pool.NewCmdFromPool();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->cid, 0);
    EXPECT_TRUE(again->argv.empty());
    EXPECT_TRUE(again->Rare().msg.empty());
    EXPECT_EQ(again->state, Blocked);
}

TEST(VrdCmdPool, RecycleWithoutPoolDoesNothing)
{
    {
        // The pool is destroyed while one of its records is still out, and its destructor must
        // reset the static pointer.
        VrdCmdPool pool;
        pool.NewCmdFromPool();
    }
    EXPECT_EQ(VrdCmdPool::theCmdPool, nullptr);
    // This record lives on the stack and belongs to no pool, so it must not be put on a free list
    // or deleted.
    VrdCmd stray;
    VrdCmdPool::RecycleCmd(&stray);  // no pool: nothing happens
}

}  // namespace
