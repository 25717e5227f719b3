// "/note" on a shipper in the test process with the real schema's "annotator" session: who
// may add and remove notes on jobs and blades, the rows the stored functions leave, the
// answers, and the activity lines the monitor gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/VrdShipper.h"
#include "support/EditorRig.h"

namespace {

using zmtest::EditorRig;

// Job 7501 is ann's, 7502 ann's locked by bob. Note %A is ann's on 7501, %B bob's on 7501,
// %C ann's on blade b1.
const char kRows[] = R"SQL(
DELETE FROM ONLY job WHERE jid BETWEEN 7500 AND 7599;
DELETE FROM note WHERE itemid IN ('7501', '7502', 'b1', 'x1');
INSERT INTO job (jid, owner) VALUES (7501, 'ann'), (7502, 'ann');
INSERT INTO joblock (jid, lockowner) VALUES (7502, 'bob');
INSERT INTO note (notetype, author, itemtype, itemid, notetext) VALUES
  ('comment', 'ann', 'job', '7501', 'a'), ('comment', 'bob', 'job', '7501', 'b'),
  ('comment', 'ann', 'blade', 'b1', 'c');
)SQL";

// Flattens the rows to one string, each as author/itemtype/itemid/notetype/notetext, so a single
// comparison covers every column of interest. Ordering by noteid makes the result stable, and
// coalesce turns the NULL that string_agg gives for no rows into an empty string. The item ids are
// the ones kRows deletes: a case that notes another item would go unseen here and leave its row
// behind for later cases.
constexpr char kNotesQuery[] =
    "SELECT coalesce(string_agg(author || '/' || itemtype || '/' || itemid || '/' || notetype || "
    "'/' || notetext, ' ; ' ORDER BY noteid), '') FROM note "
    "WHERE itemid IN ('7501', '7502', 'b1', 'x1')";
// What kNotesQuery returns straight after kRows. A case that adds a note expects this text plus "
// ; " and the new row, since the newest note sorts last.
constexpr char kStart[] = "ann/job/7501/comment/a ; bob/job/7501/comment/b ; ann/blade/b1/comment/c";

// Has no newline at its end, unlike the texts from Error(), so the two kinds of answer differ in
// their last bytes as well.
constexpr char kOK[] = "{\"rc\": 0, \"msg\": \"OK note action\"}";

std::string Error(int rc, const std::string& text)
{
    // The text goes in unescaped, so callers must pass one that needs no JSON escaping. The
    // closing newline belongs to the expected body; the CRLF that follows it on the wire is added
    // where the answers are compared.
    return "{\"rc\": " + std::to_string(rc) + ", \"msg\": \"" + text + "\"}\n";
}

// Replaces %A, %B and %C by the ids of the three notes.
std::string WithNoteIds(std::string query)
{
    EditorRig& rig = EditorRig::Get();
    const char* marks[] = {"%A", "%B", "%C"};
    const char* texts[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        // Only the first occurrence of each mark is replaced. Escapes such as %27 or %20 pass
        // through untouched, but one that begins with %A, %B or %C, say %C3, would be taken for a
        // mark.
        const size_t at = query.find(marks[i]);
        if (at == std::string::npos) continue;
        // kRows inserts the notes without naming their ids, so the id has to be looked up by text
        // after the rows are in place. The itemid filter keeps a note with the same text on some
        // other item out of the result.
        const std::string id = rig.Psql(std::string("SELECT noteid FROM note WHERE notetext='") +
                                        texts[i] + "' AND itemid IN ('7501', 'b1')");
        query.replace(at, 2, id);
    }
    return query;
}

TEST(Notes, AddAndRemoveByCaller)
{
    EditorRig& rig = EditorRig::Get();
    ASSERT_TRUE(rig.ok()) << zmtest::PgServer::Shared().error();
    VrdShipper shipper("noteShipper", rig.engine, 0, false, nullptr);

    // One request and everything it may change: the answer, the rows and the monitor lines. An
    // empty monitor list is a check too, that no line was sent.
    struct Case {
        const char* name;
        bool client;        // from a client socket, else made inside the engine
        const char* login;  // the session's login, null: none
        std::string query;
        std::string answer;  // what the client was sent (internal requests get nothing)
        std::string notes;   // the rows afterwards: kStart with the change
        std::vector<std::string> monitor;
    };
    // A std::string, because the table appends to it with + and two character arrays cannot be
    // added.
    const std::string start = kStart;
    // The cases don't build on each other, as the rows are reset before each. Some work in pairs:
    // noattr=1 drops the note line for the engine's request, yet the same flag from ann changes
    // nothing, and her jowner=bob still yields a line naming ann. Job 7599 is asked for by the
    // administrator, so that refusal comes from the absent job and not from her role. The itemid
    // 7501%20OR%201=1 decodes to "7501 OR 1=1" and must be refused as a whole, not read as 7501.
    const Case cases[] = {
        // The engine's own notes: author "client", lines as the request says.
        {"an engine note on a job", false, nullptr,
         "q=add&notetype=comment&itemtype=job&itemid=7501&notetext=it%27s%20done&client=wren"
         "&jowner=ann",
         "", start + " ; wren/job/7501/comment/it's done",
         {"/note q=jactivity | 0,0,\"note\",7501,\"ann\"\n @ann"}},
        {"an engine note without lines of its own but a change notice", false, nullptr,
         "q=add&notetype=comment&itemtype=job&itemid=7501&notetext=r&client=wren&jowner=ann"
         "&noattr=1&cnotice=restart_pending",
         "", start + " ; wren/job/7501/comment/r",
         {"/monitor q=jactivity | 0,0,\"restart_pending\",7501,\"ann\"\n @ann"}},
        {"an engine note without a client is the engine's", false, nullptr,
         "q=add&notetype=comment&itemtype=x&itemid=x1&notetext=n", "",
         start + " ; engine/x/x1/comment/n", {}},
        // Clients: the job's own owner, policy and lock decide; the lines name the owner.
        {"the owner notes her job; her jowner is not read", true, "ann",
         "q=add&notetype=comment&itemtype=job&itemid=7501&notetext=n&jowner=bob&noattr=1", kOK,
         start + " ; ann/job/7501/comment/n",
         {"/note q=jactivity | 0,0,\"note\",7501,\"ann\"\n @ann"}},
        {"another user may not note her job", true, "bob",
         "q=add&notetype=comment&itemtype=job&itemid=7501&notetext=n",
         Error(403, "note add permission denied"), start, {}},
        {"a wrangler may", true, "wren", "q=add&notetype=comment&itemtype=job&itemid=7501&notetext=n",
         kOK, start + " ; wren/job/7501/comment/n",
         {"/note q=jactivity | 0,0,\"note\",7501,\"ann\"\n @ann"}},
        {"the owner of a job locked by another may not", true, "ann",
         "q=add&notetype=comment&itemtype=job&itemid=7502&notetext=n",
         Error(403, "note add permission denied"), start, {}},
        {"a job that does not exist", true, "ada",
         "q=add&notetype=comment&itemtype=job&itemid=7599&notetext=n",
         Error(403, "note add permission denied"), start, {}},
        {"a job id that is no number", true, "ann",
         "q=add&notetype=comment&itemtype=job&itemid=7501%20OR%201=1&notetext=n",
         Error(400, "invalid itemid for note 'add'"), start, {}},
        {"a blade note", true, "bob", "q=add&notetype=comment&itemtype=blade&itemid=b1&notetext=n",
         kOK, start + " ; bob/blade/b1/comment/n", {"/note q=b_note | 0,0,\"note\",\"b1\""}},
        {"a missing text", true, "ann", "q=add&notetype=comment&itemtype=job&itemid=7501",
         Error(400, "missing note 'add' parameters"), start, {}},
        {"a client without a login, even naming one", true, nullptr,
         "q=add&notetype=comment&itemtype=job&itemid=7501&notetext=n&client=ann",
         Error(400, "missing session user for 'note' operation"), start, {}},
        {"no action", true, "ann", "itemid=7501",
         Error(400, "missing action specifier for 'note' operation. q=action"), start, {}},
        {"an unknown action", true, "ann", "q=edit", Error(400, "unknown 'note' action: edit"),
         start, {}},
        {"an empty action", true, "ann", "q=", Error(400, "unknown 'note' action: (none)"), start,
         {}},
        // Removal: the author, or whoever may note the item.
        {"a removal without a note id", true, "ann", "q=remove",
         Error(400, "missing noteid for note 'remove'"), start, {}},
        {"a note id that is no number", true, "ann", "q=remove&noteid=1;DELETE",
         Error(400, "invalid noteid for note 'remove'"), start, {}},
        {"bob removes his note on ann's job", true, "bob", "q=remove&noteid=%B", kOK,
         "ann/job/7501/comment/a ; ann/blade/b1/comment/c", {}},
        {"bob may not remove ann's note on her job", true, "bob", "q=remove&noteid=%A",
         Error(403, "note remove permission denied"), start, {}},
        {"the job's owner removes bob's note", true, "ann", "q=remove&noteid=%B", kOK,
         "ann/job/7501/comment/a ; ann/blade/b1/comment/c", {}},
        {"an administrator removes any", true, "ada", "q=remove&noteid=%A", kOK,
         "bob/job/7501/comment/b ; ann/blade/b1/comment/c", {}},
        {"another login's blade note", true, "bob", "q=remove&noteid=%C", kOK,
         "ann/job/7501/comment/a ; bob/job/7501/comment/b", {}},
        {"the engine removes any", false, nullptr, "q=remove&noteid=%A", "",
         "bob/job/7501/comment/b ; ann/blade/b1/comment/c", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rig.Psql(kRows), "");
        // Must follow the reset above, which gives the notes new rows; ids fetched earlier would
        // no longer match.
        const std::string query = WithNoteIds(c.query);
        VrdRequest* request = c.client ? rig.Client("/note", query, c.login)
                                       : rig.Internal("/note", query, c.login);
        // The shipper deletes the request once it has replied, so it must not be used after this
        // call.
        shipper.HandleRequest(request, nullptr);
        // A client's answer ends in an added CRLF: success is kOK and "\r\n", while an error ends
        // in "\n\r\n" because Error() brings its own newline.
        EXPECT_EQ(rig.Answer(), c.client ? c.answer + (c.answer.empty() ? "" : "\r\n") : "");
        EXPECT_EQ(rig.Psql(kNotesQuery), c.notes);
        EXPECT_EQ(rig.Monitor(), c.monitor);
    }
}

// The annotator session cannot run the call: the session's text, no line for the monitor.
TEST(Notes, DatabaseFailure)
{
    EditorRig& rig = EditorRig::Get();
    ASSERT_TRUE(rig.ok()) << zmtest::PgServer::Shared().error();
    VrdShipper shipper("noteShipper", rig.engine, 0, false, nullptr);
    ASSERT_EQ(rig.Psql(kRows), "");
    // PostgreSQL identifies a function by its argument types, so this list must match the schema's
    // function, here and in the GRANT below.
    ASSERT_EQ(rig.Psql("REVOKE EXECUTE ON FUNCTION zembrelnoteadd(text, text, text, text, text) "
                       "FROM annotator"),
              "");
    // The same request succeeds for ann in the table above, so the revoked right is the only
    // reason for it to fail here.
    shipper.HandleRequest(
        rig.Client("/note", "q=add&notetype=comment&itemtype=job&itemid=7501&notetext=n", "ann"),
        nullptr);
    // Restored before any result is checked, so a failed expectation cannot leave the shared
    // database without the right.
    rig.Psql("GRANT EXECUTE ON FUNCTION zembrelnoteadd(text, text, text, text, text) TO annotator");
    const std::string answer = rig.Answer();
    // rfind with position 0 tests for a prefix only; the rest of the message is the database's own
    // wording and is not pinned down.
    EXPECT_EQ(answer.rfind("{\"rc\": 500, \"msg\": \"", 0), 0u) << answer;
    EXPECT_NE(answer.find("permission denied"), std::string::npos) << answer;
    EXPECT_EQ(rig.Psql(kNotesQuery), kStart);
    // The type is spelled out because a bare {} cannot be deduced as a macro argument here.
    EXPECT_EQ(rig.Monitor(), std::vector<std::string>{});
}

}  // namespace
