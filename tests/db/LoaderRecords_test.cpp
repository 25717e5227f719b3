// The loader's task and command records, written as text, against the jsonb bodies they
// replaced (kept below as a copy in a schema of the test's own): the same bytes for jobs
// whose values need escaping, null list items, nested lists, fractional and non-finite
// numbers, every resumewhile form, nested and damaged task trees, and the subtree and
// command ranges that an expand result reads.
#include "support/PgFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zmtest::PgServer;

PgServer& server() { return PgServer::Shared(); }

// The jsonb bodies of zembrel_task_forest and zembrel_command_dict as they were before the
// records were written as text.
constexpr char kJsonbBodies[] = R"SQL(
CREATE SCHEMA IF NOT EXISTS jsonb_records;
CREATE OR REPLACE FUNCTION jsonb_records.task_forest(p_jid bigint, p_ptid integer,
                                                     p_mintid integer)
RETURNS text
LANGUAGE plpgsql STABLE SET search_path = public, pg_temp AS $$
DECLARE
    parts text[] := '{}';
    prev integer := 0;
    r record;
BEGIN
    FOR r IN
        WITH RECURSIVE tree (tid, depth, path) AS (
            SELECT t.tid, 1, ARRAY[t.tid] FROM task t
             WHERE t.jid = p_jid
               AND CASE WHEN p_ptid IS NULL
                        THEN t.ptid = 0 OR NOT EXISTS (SELECT 1 FROM task p
                                                        WHERE p.jid = p_jid AND p.tid = t.ptid)
                        ELSE t.ptid = p_ptid AND t.tid > p_mintid END
            UNION ALL
            SELECT c.tid, tree.depth + 1, tree.path || c.tid
              FROM tree JOIN task c ON c.jid = p_jid AND c.ptid = tree.tid
             WHERE c.tid <> ALL (tree.path))
        SELECT tree.depth, zembrel_task_record(t)::text AS data
          FROM tree JOIN task t ON t.jid = p_jid AND t.tid = tree.tid
         ORDER BY tree.path
    LOOP
        IF r.depth <= prev THEN
            parts := parts || repeat(']}', prev - r.depth + 1) || ', '::text;
        END IF;
        parts := parts || ('{"data": ' || r.data || ', "children": [');
        prev := r.depth;
    END LOOP;
    parts := parts || repeat(']}', prev);
    RETURN array_to_string(parts, '');
END $$;
CREATE OR REPLACE FUNCTION jsonb_records.command_dict(p_jid bigint, p_mincid integer)
RETURNS text
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
    SELECT COALESCE(jsonb_object_agg(c.cid::text, zembrel_command_record(c)), '{}'::jsonb)::text
      FROM command c WHERE c.jid = p_jid AND c.cid > p_mincid
$$;
)SQL";

// Job 61: values that need escaping or a conversion. Job 62: a task tree with nesting, a
// task whose parent is missing, a loop of parents and a self-parent. Job 63: nothing.
constexpr char kJobs[] = R"SQL(
DELETE FROM ONLY job WHERE jid IN (61, 62, 63);
INSERT INTO job (jid, owner, title) VALUES (61, 'ann', 'values'), (62, 'bob', 'tree'),
                                           (63, 'cy', 'empty');
INSERT INTO task (jid, tid, ptid, ptids, ants, cids, title, id, service, serialsubtasks,
                  resumeblock, state, haslogs, progress) VALUES
  (61, 1, 0, '{0}', '{}', '{1,2}', E'quote " back \\ tab \t nl \n bell \x07 é ☃', 'T1',
   'linux,gpu', 1, 2, 'active', true, 45),
  (61, 2, 0, '{0}', '{1,NULL}', '{{3,4},{5,6}}', '', '', '', 0, 0, 'done', false, 100),
  (61, 3, 0, '{}', '{}', '{}', '</script>', 'x', 'y', 0, 0, 'error', true, -1),
  (62, 1, 0, '{0}', '{}', '{}', 'root a', '', '', 0, 0, 'blocked', false, 0),
  (62, 2, 1, '{1}', '{}', '{}', 'a.1', '', '', 0, 0, 'ready', false, 0),
  (62, 3, 2, '{2}', '{}', '{}', 'a.1.1', '', '', 0, 0, 'cleaning', true, 0),
  (62, 4, 2, '{2}', '{}', '{}', 'a.1.2', '', '', 0, 0, 'ready', false, 0),
  (62, 5, 1, '{1}', '{}', '{}', 'a.2', '', '', 0, 0, 'ready', false, 0),
  (62, 9, 0, '{0}', '{}', '{}', 'root b', '', '', 0, 0, 'ready', false, 0),
  (62, 10, 77, '{77}', '{}', '{}', 'parent missing', '', '', 0, 0, 'ready', false, 0),
  (62, 11, 10, '{10}', '{}', '{}', 'below the orphan', '', '', 0, 0, 'ready', false, 0),
  (62, 20, 21, '{21}', '{}', '{}', 'loop x', '', '', 0, 0, 'ready', false, 0),
  (62, 21, 20, '{20}', '{}', '{}', 'loop y', '', '', 0, 0, 'ready', false, 0),
  (62, 30, 30, '{30}', '{}', '{}', 'own parent', '', '', 0, 0, 'ready', false, 0),
  (62, 12, 9, '{9}', '{}', '{}', 'b.1 after the orphan', '', '', 0, 0, 'ready', false, 0);
INSERT INTO command (jid, cid, tid, iid, state, haslogs, type, service, tags, envkey, argv,
                     msg, expandfile, refersto, id, retryrc, resumewhile, resumepin, blade,
                     minrunsecs, maxrunsecs, minslots, maxslots, minhosts, maxhosts, exitcode,
                     starttime, stoptime) VALUES
  (61, 1, 1, 3, 'active', true, 'RC', 'linux', '{render,NULL}', '{setenv a=1}',
   E'{"/bin/sh","-c","echo \\"hi\\"\ttab"}', E'line\nbreak', 'x.alf', 'C9', 'cmd"id',
   '{1,-2}', '', 7, 'blade-01', 0.1, 1e30, 1, 2, 3, 4, -9,
   '2026-03-01 12:00:00.123456+00', NULL),
  (61, 2, 1, 0, 'done', false, '', '', '{}', '{}', '{{a,b},{c,d}}', '', '', '', '', '{}',
   '{"a": null, "b": [1, null, {"c": null, "d": 2.50}], "e": "\u00e9"}', 0, '', 'NaN',
   'Infinity', 0, 0, 0, 0, 0, '2026-03-01 12:00:00+00', '2026-03-01 12:00:01.5+00'),
  (61, 3, 2, 0, 'error', true, '', '', '{}', '{}', '{}', '', '', '', '', '{}', 'null', 0, '',
   '-0', '-Infinity', 0, 0, 0, 0, 0, '1969-12-31 23:59:59.75+00', NULL),
  (61, 4, 2, 0, 'blocked', false, '', '', '{}', '{}', '{}', '', '', '', '', '{}',
   'not json {', 0, '', 3.4028235e38, 1.17549435e-38, 0, 0, 0, 0, 0, NULL, NULL),
  (61, 9, 3, 0, 'cleaning', false, '', '', '{}', '{}', '{}', '', '', '', '', '{}', '[1, null]',
   0, '', 123456.7, 0, 0, 0, 0, 0, 0, NULL, NULL),
  (61, 10, 3, 0, 'ready', true, '', '', '{}', '{}', '{}', '', '', '', '', '{}', '"text"', 0,
   '', 0, 0, 0, 0, 0, 0, 0, NULL, NULL),
  (61, 100, 3, 0, 'ready', false, '', '', '{}', '{}', '{}', '', '', '', '', '{}', '3', 0, '',
   0, 0, 0, 0, 0, 0, 0, NULL, NULL),
  (62, 1, 1, 0, 'blocked', false, '', 'linux', '{render}', '{}', '{render,-f,1}', '', '', '',
   '', '{}', '', 0, '', 0, 0, 0, 0, 0, 0, 0, NULL, NULL);
)SQL";

// Gives each test the reference functions and jobs 61 to 63 before its body runs. googletest
// builds a new fixture object per test, but the database outlives it, so both scripts must bear
// being run again: the schema and functions use IF NOT EXISTS and OR REPLACE, and the jobs are
// deleted before they are inserted.
class LoaderRecordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp at once, and googletest then skips the test body, so
        // no SQL is sent to a server that did not start.
        ASSERT_TRUE(server().ok()) << server().error();
        // The reference functions copy only how records are put together. They still call
        // zembrel_task_record and zembrel_command_record from public, so a change in those two
        // changes the expected text as well. These and the tables must exist already, since
        // PostgreSQL checks the body of an SQL-language function when it is created, unless told
        // not to.
        psql(kJsonbBodies);
        psql(kJobs);
    }

    // Runs a script through the fixture server and returns what it printed, less the newlines at
    // the end. The check inside is an EXPECT, because a fatal ASSERT can only be used in a
    // function returning void; after a failed statement the caller therefore carries on with
    // whatever text came back.
    static std::string psql(const std::string& sql)
    {
        std::string out;
        EXPECT_EQ(server().Psql(sql, out), 0) << sql << "\n" << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

// Runs the current function and its jsonb counterpart on the same rows and compares the two texts.
// In job 62 tasks 1, 9 and 10 are roots: 1 and 9 have parent 0, and parent 77 of task 10 does not
// exist. Tasks 20, 21 and 30 have parents that exist, so they are no roots, and no root leads to
// them. The order is by path: 1, 2, 3, 4, 5, 9, 12, 10, 11.
TEST_F(LoaderRecordsTest, TextRecordsMatchTheJsonbBodies)
{
    struct Case {
        const char* name;
        // Pasted after SELECT, so it must be a single expression. For a task forest the last
        // argument limits only the first level: (62, 2, 3) gives task 4 and leaves out task 3,
        // while tasks deeper down are taken whatever their id. For commands the bound is exclusive
        // too: above 9, job 61 has 10 and 100.
        const char* call;      // a public function with its arguments
        // May be a larger expression, as for the task tree, where the forest is wrapped in an
        // object with a children list. The forest text closes levels from the depths: going from
        // task 4 at depth 3 to task 5 at depth 2 writes 3 - 2 + 1 = 2 closings, then a comma; the
        // end closes the levels still open.
        const char* previous;  // the jsonb body's call
        // The resumewhile piece shows what happens to nulls: members a and c, which are null, are
        // dropped from their objects, the null inside the list stays, and 2.50 keeps its last
        // zero.
        const char* contains;  // a piece the answer must hold, so that no case is vacuous
    } cases[] = {
        {"escaped texts, null and nested list items", "zembrel_task_forest(61, NULL, 0)",
         "jsonb_records.task_forest(61, NULL, 0)", R"("ants": [1, null])"},
        {"nested tree, orphan, loop and self-parent left out", "zembrel_task_forest(62, NULL, 0)",
         "jsonb_records.task_forest(62, NULL, 0)", R"("title": "a.1.2")"},
        {"children of a task above a task id", "zembrel_task_forest(62, 2, 3)",
         "jsonb_records.task_forest(62, 2, 3)", R"("title": "a.1.2")"},
        {"children of a task with their subtrees", "zembrel_task_forest(62, 1, 0)",
         "jsonb_records.task_forest(62, 1, 0)", R"("title": "a.1.1")"},
        {"no children", "zembrel_task_forest(62, 4, 0)", "jsonb_records.task_forest(62, 4, 0)",
         ""},
        {"a job without tasks", "zembrel_task_forest(63, NULL, 0)",
         "jsonb_records.task_forest(63, NULL, 0)", ""},
        {"command values and every resumewhile form", "zembrel_command_dict(61, 0)",
         "jsonb_records.command_dict(61, 0)", R"("resumewhile": {"b": [1, null, {"d": 2.50}])"},
        {"commands above a command id", "zembrel_command_dict(61, 9)",
         "jsonb_records.command_dict(61, 9)", R"("100": {)"},
        {"a plain command", "zembrel_command_dict(62, 0)", "jsonb_records.command_dict(62, 0)",
         R"("argv": ["render", "-f", "1"])"},
        {"a job without commands", "zembrel_command_dict(63, 0)",
         "jsonb_records.command_dict(63, 0)", "{}"},
        {"the loader's task tree", "zembreltasktreefile(62)",
         "'{\"children\": [' || jsonb_records.task_forest(62, NULL, 0) || ']}'", "root b"},
        {"the loader's command list", "zembrelcmdlistfile(61)",
         "jsonb_records.command_dict(61, 0)", R"("blade": "blade-01")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string now = psql(std::string("SELECT ") + c.call);
        const std::string before = psql(std::string("SELECT ") + c.previous);
        // Compares text, not jsonb values, so key order and spacing count as well. jsonb sorts
        // keys by length and then by bytes, which puts command ids 1, 2, 3, 4, 9, 10, 100 in
        // number order; plain text order would put 10 and 100 before 2.
        EXPECT_EQ(now, before);
        EXPECT_NE(now.find(c.contains), std::string::npos) << now;
    }
}

}  // namespace
