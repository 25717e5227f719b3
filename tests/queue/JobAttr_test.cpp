// "jattr" and "cattr" through the queue editor's dispatch in the test process, on the real
// schema: one table of (attribute, value, form, loaded, command) -> (the field in memory,
// the column the SQL wrote, the reply and its status); then the log line, the activity
// line and the note of a changed edit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "support/EditorRig.h"
#include "support/LogCapture.h"

namespace {

using zmtest::EditorRig;

// Job 7601 is ann's: task 1 with the ready commands 1 and 2. 7602 does not exist.
const char kRows[] = R"SQL(
DELETE FROM ONLY job WHERE jid BETWEEN 7600 AND 7699;
INSERT INTO job (jid, owner, pil, priority) VALUES (7601, 'ann', 10, 1);
INSERT INTO task (jid, tid, cids, state) VALUES (7601, 1, '{1,2}', 'ready');
INSERT INTO command (jid, cid, tid, argv, tags, state) VALUES
  (7601, 1, 1, '{r}', '{t}', 'ready'), (7601, 2, 1, '{r}', '{t}', 'ready');
)SQL";

// Returns job 7601 only if it is live and on the list asked for: the default gives null for a
// parked job, true gives null for one that is not parked. It takes jobSetLock itself and has
// released it on return, so a caller that reads the job's fields takes the lock again.
VrdJob* LiveJob(bool parked = false)
{
    VrdQueueEditor& editor = *EditorRig::Get().editor;
    JxScopedLock hold(editor.jobSetLock);
    VrdJob* job = editor.FindLiveJobByJid(7601, false, true);
    if (job == nullptr) return nullptr;
    // The whole list is walked to learn whether the job is on it. The comparison below then works
    // both ways, so a job in the wrong place looks to the caller just like a missing one.
    bool onParkedList = false;
    for (VrdJob* p : editor.parkedJobs) onParkedList = onParkedList || p == job;
    return onParkedList == parked ? job : nullptr;
}

// Takes job 7601 out of memory, and does nothing to the job if none is live, since deleting null
// is harmless. The waiters are cleared too: the after-jids case expects one waiter for 3000000000,
// and the next case must start again from zero.
void Unload()
{
    VrdQueueEditor& editor = *EditorRig::Get().editor;
    JxScopedLock hold(editor.jobSetLock);
    delete editor.FindLiveJobByJid(7601, true, true);
    editor.afterJidWaiters.clear();
}

// Looks through the set of each category instead of computing the one the command belongs to. An
// edit of slots or tags may file the command under another hash, and the cases ask only whether it
// can still be found as ready.
bool IsReady(VrdJob* job, VrdCmd* cmd)
{
    for (auto& [hash, set] : job->readyCategories)
        if (set.count(cmd) != 0) return true;
    return false;
}

// Prints with %g, so that 75.0 reads "75", 1.5 reads "1.5" and zero reads "0", as the tables spell
// them. It keeps six significant digits: an expected value needing more would come out rounded or
// with an exponent.
std::string Number(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

// A field of the live job (or of its command 1) as text; "-" without a live job.
std::string Field(const std::string& which, uint64_t stampBefore)
{
    // Only the name "parked" asks for a job on the parked list. Each other name needs one that is
    // not parked and gives "-" otherwise, so "-" can mean either not loaded or parked.
    VrdQueueEditor& editor = *EditorRig::Get().editor;
    VrdJob* job = LiveJob(which == "parked");
    if (job == nullptr) return "-";
    JxScopedLock hold(editor.jobSetLock);
    // Used by the command fields further down only. kRows gives the job a command 1, which those
    // fields rely on.
    VrdCmd* cmd = job->cmdById(1);
    // A null key becomes "(null)", because a std::string must not be built from a null pointer. It
    // also keeps an unset key apart from an empty one.
    auto text = [](const char* key) { return std::string(key != nullptr ? key : "(null)"); };
    if (which == "priority") return Number(job->priority);
    if (which == "paused") return std::to_string(job->paused);
    if (which == "maxActive") return std::to_string(job->maxActive);
    if (which == "afterTime") return std::to_string(job->afterTime);
    if (which == "envKey") return text(job->envKey);
    if (which == "limitTags") return text(job->limitTags);
    if (which == "projects+tags") return text(job->projectKey) + "+" + text(job->limitTags);
    // " moved" is added when the dispatch stamp differs from the one the caller read before the
    // edit. The service case expects "linux moved", so setting the key without touching the stamp
    // would fail it.
    if (which == "service") return text(job->serviceKey) + (job->dispatchStamp != stampBefore ? " moved" : "");
    if (which == "tier") return job->tier != nullptr ? job->tier->name : "(null)";
    if (which == "lockOwner") return job->lockOwner;
    // Indexing with a job id that has no waiters adds an empty entry and gives 0. That entry goes
    // with the next Unload.
    if (which == "waiters") return std::to_string(editor.afterJidWaiters[3000000000ULL].size());
    if (which == "parked") return "parked";
    // Shows the first and the last crew, so "x,y" reads "x+y". A single crew would read "x+x", and
    // a crew in the middle of a longer list would not show.
    if (which == "crews") return job->crews.empty() ? "" : job->crews[0] + "+" + job->crews.back();
    // The suffix tells whether the command is still filed as ready. "0,4 ready" thus checks two
    // things: the new maximum is in memory, and the edit did not lose the command from the ready
    // sets.
    if (which == "slots")
        return std::to_string(cmd->minSlots) + "," + std::to_string(cmd->maxSlots) +
               (IsReady(job, cmd) ? " ready" : "");
    if (which == "runsecs") return Number(cmd->Rare().minRunSecs) + "," + Number(cmd->Rare().maxRunSecs);
    if (which == "cmdTags") return text(cmd->limitTags) + (IsReady(job, cmd) ? " ready" : "");
    if (which == "argv") return cmd->argv;
    // Reached by names not handled above, such as "live", where the only question is whether the
    // job is in memory. The case that edits a job not loaded expects "-" here, so that edit must
    // not load it.
    return "live";
}

// The reply to a successful job edit. Several attributes come as one text in the order the reply
// gives them, not that of the query: "&set_priority=2.500&pause=1" answers "pause,priority".
std::string Attr(const char* attr)
{
    return std::string("{\"rc\": 0, \"msg\": \"attribute updated\", \"attr\": \"") + attr +
           "\", \"jid\": 7601}\n\r\n";
}

// As Attr, with the command id after the job id. The id is fixed at 1, so a case on another
// command would need its own text.
std::string CmdAttr(const char* attr)
{
    return std::string("{\"rc\": 0, \"msg\": \"attribute updated\", \"attr\": \"") + attr +
           "\", \"jid\": 7601, \"cid\": 1}\n\r\n";
}

// The body of a refused edit carries rc 500, while the cases that use it expect status 404. The
// user is fixed as ann, so the case of bob's denied edit spells out its own reply.
std::string Failed(const char* kind, const std::string& tail)
{
    return std::string("{\"rc\": 500, \"msg\": \"") + kind + " edit by ann failed /ann/J7601 - " +
           tail + " for J7601\", \"jid\": 7601}\n\r\n";
}

// Adds the inner prefix. "not a valid priority" becomes "jattr edit by ann failed /ann/J7601 - job
// edit failed -- not a valid priority for J7601". The case without attributes calls Failed
// directly, as its reply lacks that prefix.
std::string JobFailed(const std::string& why) { return Failed("jattr", "job edit failed -- " + why); }
std::string CmdFailed(const std::string& why) { return Failed("cattr", "job edit failed -- " + why); }

// Each case starts from fresh rows, sends one edit through HandleRequest, then compares the reply,
// the field in memory and the column in the database. Checking both places shows that memory and
// SQL agree after a change, and that a refused edit left both as they were.
TEST(JobAttr, EditsByAttributeFormAndPlace)
{
    EditorRig& rig = EditorRig::Get();
    ASSERT_TRUE(rig.ok()) << zmtest::PgServer::Shared().error();
    VrdQueueEditor& editor = *rig.editor;

    struct Case {
        const char* name;
        const char* login;
        std::string query;   // after "q=jattr&jid=7601" (or "q=cattr&jid=7601")
        const char* json;    // a JSON body instead of parameters, or null
        bool loaded;
        // The word "deleting" is an exception: it is not run as SQL but has the loop mark the
        // loaded job as being deleted.
        const char* setup;   // SQL run before the job is loaded, or null
        int status;
        std::string reply;
        const char* field;   // see Field(); null: not looked at
        const char* fieldValue;
        const char* column;  // an expression over the job row (or command 1's), null: none
        const char* columnValue;
        bool cmd = false;
    };
    // Some values sit just past a limit or show a conversion. 1e300 fits a double but not a float,
    // and 70000 is above 65535, the 16-bit maximum. The after-jids "7,3000000000,7" are stored as
    // {3000000000,7}, since as text "3" sorts before "7". The after-time keeps its .25 in the
    // column but only whole seconds in memory. In "1.5," the bound left out reads as 0.
    const Case cases[] = {
        {"a priority", "ann", "&set_priority=75", nullptr, true, nullptr, 200, Attr("priority"),
         "priority", "75", "priority", "75"},
        {"pause and priority: pause first", "ann", "&set_priority=2.500&pause=1", nullptr, true,
         nullptr, 200, Attr("pause,priority"), "paused", "1",
         "(pausetime IS NOT NULL) || ' ' || priority", "true 2.5"},
        {"a priority that is no number", "ann", "&set_priority=abc", nullptr, true, nullptr, 404,
         JobFailed("not a valid priority"), "priority", "1", "priority", "1"},
        {"an infinite priority", "ann", "&set_priority=inf", nullptr, true, nullptr, 404,
         JobFailed("not a valid priority"), "priority", "1", "priority", "1"},
        {"a priority past a float", "ann", "&set_priority=1e300", nullptr, true, nullptr, 404,
         JobFailed("not a valid priority"), "priority", "1", "priority", "1"},
        {"maxactive 0 is NULL", "ann", "&set_maxactive=0", nullptr, true,
         "UPDATE job SET maxactive = 4 WHERE jid = 7601;", 200, Attr("maxactive"), "maxActive",
         "0", "coalesce(maxactive::text, 'null')", "null"},
        {"maxactive past 32 bits", "ann", "&set_maxactive=3000000000", nullptr, true, nullptr, 404,
         JobFailed("invalide maxactive value"), "maxActive", "0",
         "coalesce(maxactive::text, 'null')", "null"},
        {"an after-time with a fraction", "ann", "&set_aftertime=1700000000.25", nullptr, true,
         nullptr, 200, Attr("aftertime"), "afterTime", "1700000000",
         "extract(epoch FROM aftertime)::float8", "1700000000.25"},
        {"after-jids past 32 bits, sorted as texts, once each", "ann",
         "&set_afterjids=7,3000000000,7", nullptr, true, nullptr, 200, Attr("afterjids"),
         "waiters", "1", "afterjids", "{3000000000,7}"},
        {"an after-jid that is no number", "ann", "&set_afterjids=7,x", nullptr, true, nullptr, 404,
         JobFailed("invalid afterjids job id"), "waiters", "0", "afterjids", "{}"},
        {"tags split at commas and blanks", "ann", "&set_limittags=a%20b,c", nullptr, true,
         nullptr, 200, Attr("tags"), "limitTags", "a b c", "tags", "{a,b,c}"},
        {"an envkey item keeps its blank", "ann", "&set_envkey=a,%20b%20c", nullptr, true,
         nullptr, 200, Attr("envkey"), "envKey", "[\"a\",\"b c\"]", "envkey", "{a,\"b c\"}"},
        {"JSON lists, each its own items", "ann", "", R"({"tags": ["a","b"], "projects": ["p"]})",
         true, nullptr, 200, Attr("projects,tags"), "projects+tags", ",p,+a b",
         "projects || tags", "{p,a,b}"},
        {"a JSON number is no attribute value", "ann", "", R"({"priority": 75})", true, nullptr,
         404, JobFailed("unsupported attribute edit type"), "priority", "1", "priority", "1"},
        {"a JSON string is", "ann", "", R"({"priority": "75"})", true, nullptr, 200,
         Attr("priority"), "priority", "75", "priority", "75"},
        {"a service moves the dispatch stamp", "ann", "&set_service=linux", nullptr, true, nullptr,
         200, Attr("service"), "service", "linux moved", "service", "linux"},
        {"a tier", "ann", "&set_tier=night", nullptr, true, nullptr, 200, Attr("tier"), "tier",
         "night", "tier", "night"},
        {"crews", "ann", "&set_crews=x,y", nullptr, true, nullptr, 200, Attr("crews"), "crews",
         "x+y", "crews", "{x,y}"},
        {"a title with a quote", "ann", "&set_title=it%27s", nullptr, true, nullptr, 200,
         Attr("title"), nullptr, nullptr, "title", "it's"},
        {"a comment", "ann", "&set_comment=c", nullptr, false, nullptr, 200, Attr("comment"),
         nullptr, nullptr, "comment", "c"},
        {"a column outside the edits", "ann", "&set_owner=bob", nullptr, true, nullptr, 404,
         JobFailed("unsupported job attribute edit"), nullptr, nullptr, "owner", "ann"},
        {"the same, not loaded", "ann", "&set_spoolfile=x", nullptr, false, nullptr, 404,
         JobFailed("unsupported job attribute edit"), nullptr, nullptr, "spoolfile", ""},
        {"a lock with its note", "ann", "&set_lock=1&note=why", nullptr, true, nullptr, 200,
         Attr("lock"), "lockOwner", "ann",
         "(SELECT lockowner || '/' || locknote FROM joblock WHERE jid = 7601)", "ann/why"},
        {"a locked job", "ann", "&set_lock=1", nullptr, true,
         "INSERT INTO joblock (jid, lockowner) VALUES (7601, 'ann');", 404,
         JobFailed("job already locked"), "lockOwner", "ann", nullptr, nullptr},
        {"an unlocked job", "ann", "&set_lock=0", nullptr, true, nullptr, 404,
         JobFailed("job already unlocked"), "lockOwner", "", nullptr, nullptr},
        {"not the policy's to grant", "bob", "&set_priority=5", nullptr, true, nullptr, 403,
         "{\"rc\": 403, \"msg\": \"Job Edit permission denied to bob for J7601\", \"jid\": 7601}"
         "\n\r\n",
         "priority", "1", "priority", "1"},
        {"no attributes", "ann", "&title2=x", nullptr, true, nullptr, 404,
         Failed("jattr", "no attributes specified"), nullptr, nullptr, nullptr, nullptr},
        {"a priority of a job not loaded", "ann", "&set_priority=5", nullptr, false, nullptr, 200,
         Attr("priority"), "live", "-", "priority", "5"},
        {"the unpause of a job not loaded loads it", "ann", "&pause=0", nullptr, false,
         "UPDATE job SET pausetime = now() WHERE jid = 7601;", 200, Attr("pause"), "paused", "0",
         "coalesce(pausetime::text, 'null')", "null"},
        {"a job being deleted takes nothing and stays parked", "ann", "&set_priority=5", nullptr,
         true, "deleting", 404,
         JobFailed("job delete/archive pending, attributes cannot be changed"), "parked",
         "parked", "priority", "1"},
        // Commands (command 1 of the job).
        {"maxslots of a ready command: filed again", "ann", "&cid=1&set_maxslots=4", nullptr,
         true, nullptr, 200, CmdAttr("maxslots"), "slots", "0,4 ready", "maxslots", "4", true},
        {"slots past 16 bits", "ann", "&cid=1&set_maxslots=70000", nullptr, true, nullptr, 404,
         CmdFailed("invalid cmd attribute value"), "slots", "0,0 ready", "maxslots", "0", true},
        {"slot bounds", "ann", "&cid=1&set_slotbounds=2,3", nullptr, true, nullptr, 200,
         CmdAttr("slotbounds"), "slots", "2,3 ready", "minslots || ',' || maxslots", "2,3", true},
        {"run-time bounds", "ann", "&cid=1&set_runtimebounds=1.5,", nullptr, true, nullptr, 200,
         CmdAttr("runtimebounds"), "runsecs", "1.5,0", "minrunsecs || ',' || maxrunsecs",
         "1.5,0", true},
        {"an infinite run-time bound", "ann", "&cid=1&set_runsecsbounds=1,inf", nullptr, true,
         nullptr, 404, CmdFailed("invalid cmd attribute value"), "runsecs", "0,0",
         "minrunsecs || ',' || maxrunsecs", "0,0", true},
        {"command tags", "ann", "&cid=1&set_tags=x", nullptr, true, nullptr, 200, CmdAttr("tags"),
         "cmdTags", "x ready", "tags", "{x}", true},
        {"command argv", "ann", "&cid=1&set_argv=a,b", nullptr, true, nullptr, 200,
         CmdAttr("argv"), "argv", "[\"a\",\"b\"]", "argv", "{a,b}", true},
        {"an unsupported command attribute stays in its category", "ann", "&cid=1&set_msg=x",
         nullptr, true, nullptr, 404, CmdFailed("unsupported cmd attribute edit"), "slots",
         "0,0 ready", "msg", "", true},
        {"the same, not loaded", "ann", "&cid=1&set_msg=x", nullptr, false, nullptr, 404,
         CmdFailed("unsupported cmd attribute edit"), nullptr, nullptr, "msg", "", true},
        {"a command not loaded", "ann", "&cid=1&set_service=linux", nullptr, false, nullptr, 200,
         CmdAttr("service"), nullptr, nullptr, "service", "linux", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The former case's job must leave memory before its rows are replaced; otherwise the
        // editor would go on with the old job. A failed ASSERT below ends the whole test, not just
        // this case.
        Unload();
        ASSERT_EQ(rig.Psql(kRows), "");
        // Compared as a std::string, because setup is a plain pointer and == on it would compare
        // addresses.
        const bool markDeleting = c.setup != nullptr && std::string(c.setup) == "deleting";
        // Runs before the load, so that a loaded job picks up what it sets, such as maxactive 4 or
        // the lock of ann.
        if (c.setup != nullptr && !markDeleting) {
            ASSERT_EQ(rig.Psql(c.setup), "");
        }
        // Without this step the job exists in the database only, which is what the "not loaded"
        // cases need.
        if (c.loaded) {
            std::string message;
            ASSERT_EQ(editor.loadOneJob("", "7601", message, 1000, 'n', nullptr), 200) << message;
        }
        // Read after the load, so that only a change made by the request counts as moved. It stays
        // 0 if no job is live.
        uint64_t stamp = 0;
        if (VrdJob* job = LiveJob()) {
            JxScopedLock hold(editor.jobSetLock);
            // The mark is set in memory only, on a job that is not parked yet. The case then
            // expects to find it on the parked list, so the request itself must have put it there.
            job->deleting = markDeleting ? 1 : 0;
            stamp = job->dispatchStamp;
        }
        const std::string query =
            std::string(c.cmd ? "q=cattr" : "q=jattr") + "&jid=7601" + c.query;
        VrdRequest* request = rig.Client("/queue", query, c.login);
        // The text before the JSON stands in for the request head: "BODY" is 4 characters long, so
        // offset 4 is where the body starts. The query then holds no attributes, and the edit has
        // to come from the JSON.
        if (c.json != nullptr) {
            request->requestText = std::string("BODY") + c.json;
            request->requestMap["_TransferOffset_"] = "4";
            request->requestMap["_HttpContentType_"] = "application/json";
        }
        editor.HandleRequest(request, nullptr);
        // Filled in by Answer, so the status can be compared only after the reply has been read.
        int status = 0;
        EXPECT_EQ(rig.Answer(&status), c.reply);
        EXPECT_EQ(status, c.status);
        if (c.field != nullptr) {
            EXPECT_EQ(Field(c.field, stamp), c.fieldValue);
        }
        // The column is an expression, so one comparison can cover several values: pause and
        // priority together give "true 2.5". ONLY keeps rows of tables that inherit from this one
        // out of the result.
        if (c.column != nullptr) {
            const std::string table = c.cmd ? "command" : "job";
            const std::string where = c.cmd ? " WHERE jid = 7601 AND cid = 1" : " WHERE jid = 7601";
            EXPECT_EQ(rig.Psql(std::string("SELECT ") + c.column + " FROM ONLY " + table + where),
                      c.columnValue);
        }
        // Both results are dropped here. Taking them keeps this case's activity and notes from
        // showing up in the test below, which compares them exactly.
        rig.Monitor();
        rig.Notes();
    }
    // The editor is shared through the rig, so the last case's job must not stay behind for other
    // tests.
    Unload();
}

// What a changed edit leaves besides its reply: the log line, the monitor's activity line
// and the note.
TEST(JobAttr, LogActivityAndNote)
{
    EditorRig& rig = EditorRig::Get();
    ASSERT_TRUE(rig.ok()) << zmtest::PgServer::Shared().error();
    VrdQueueEditor& editor = *rig.editor;
    Unload();
    ASSERT_EQ(rig.Psql(kRows), "");
    std::string message;
    ASSERT_EQ(editor.loadOneJob("", "7601", message, 1000, 'n', nullptr), 200) << message;
    // Empties what earlier work may have left, so that the first case sees only its own lines.
    rig.Monitor();
    rig.Notes();

    struct Case {
        const char* name;
        std::string query;
        // Searched for as a part of the log text. An entry that ends in a newline also fixes where
        // the line ends; the first one leaves the rest of its line open.
        const char* logLine;
        std::vector<std::string> activity;
        std::vector<std::string> notes;
    };
    const std::string forty(40, 'x');
    // The job is loaded once and keeps its edits, so the order matters: the first case pauses the
    // job that the second one unpauses. The command case logs only the first item of "a,b", and
    // its note is filed under the job, while the activity line names command 2. The refused edit
    // still logs its failure, but expects no activity and no note.
    const Case cases[] = {
        {"two attributes", "q=jattr&jid=7601&set_priority=3&pause=1",
         "job Edit /ann/J7601 by ann: pause,priority (various)",
         {"/queue q=jactivity | 0,0,\"attribute\",7601,\"ann\"\n @ann"},
         {"/note?q=add&notetype=comment&itemtype=job&itemid=7601"
          "&notetext=edit+attribute+pause%2Cpriority&client=ann&jowner=ann @ann"}},
        {"an unpause alone", "q=jattr&jid=7601&pause=0", "job Edit /ann/J7601 by ann: unpause \n",
         {"/queue q=jactivity | 0,0,\"attribute\",7601,\"ann\"\n @ann"},
         {"/note?q=add&notetype=comment&itemtype=job&itemid=7601"
          "&notetext=edit+attribute+unpause&client=ann&jowner=ann @ann"}},
        {"a long value is cut", "q=jattr&jid=7601&set_title=" + forty,
         "job Edit /ann/J7601 by ann: title xxxxxxxxxxxxxxxxxxxxxxxxxxx...\n",
         {"/queue q=jactivity | 0,0,\"attribute\",7601,\"ann\"\n @ann"},
         {"/note?q=add&notetype=comment&itemtype=job&itemid=7601"
          "&notetext=edit+attribute+title&client=ann&jowner=ann @ann"}},
        {"a command", "q=cattr&jid=7601&cid=2&set_tags=a,b",
         "job Edit /ann/J7601/C2 by ann: tags a\n",
         {"/queue q=jactivity | e,7601,2,\"ann\",\"attribute\"\n @ann"},
         {"/note?q=add&notetype=comment&itemtype=job&itemid=7601"
          "&notetext=edit+attribute+tags&client=ann&jowner=ann @ann"}},
        {"nothing changed: no line, no note", "q=jattr&jid=7601&set_priority=x",
         "jattr edit by ann failed /ann/J7601 - job edit failed -- not a valid priority for J7601",
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew inside the loop, so that a line logged for one case cannot satisfy the search
        // of the next.
        zmtest::LogCapture log(kZmLogInfo);
        editor.HandleRequest(rig.Client("/queue", c.query, "ann"), nullptr);
        // The reply is read but not compared, as the test above covers the replies.
        rig.Answer();
        const std::string text = log.Text();
        EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
        // Whole lists are compared, so an extra or repeated line fails as much as a missing one.
        EXPECT_EQ(rig.Monitor(), c.activity);
        EXPECT_EQ(rig.Notes(), c.notes);
    }

    Unload();
}

}  // namespace
