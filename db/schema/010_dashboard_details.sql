-- The dashboard's job details: ZembrelJobDetails (the job and its task tree),
-- ZembrelJobDetailsFlat (the same with the tasks as one list) and ZembrelJSONTaskDetails
-- (one task with its commands and their runs). Each is STABLE, answers one JSON text with
-- "rc" first, raises for a job that is neither live nor archived, and is run only by
-- "dashboard" and "wqreader". Their arguments are typed numbers and flags: nothing of the
-- caller's becomes SQL text, so they run as the owner like the loader's records.
--
-- Shapes:
--   ZembrelJobDetails(jid, graph, notes):
--     {"rc": 0, "jid": J, "jinfo": {job}, "tasks": [{task, "children": [...]}, ...]
--      [, "graph": [[from, to, "child" | "instance"], ...]] [, "notes": [{note}, ...]]}
--     the top tasks in task id order, each with its subtasks; "graph" links each task to
--     its parents ("child") and to the tasks it is an instance of ("instance": it waits
--     for them).
--   ZembrelJobDetailsFlat(jid, graph, notes): the same, "tasks" one list in task id order
--     (each task names its parent in "ptid").
--   ZembrelJSONTaskDetails(jid, tid): {"rc": 0, "jid": J, "tid": T, "owner": "...",
--     "task": {task}, "cmds": [{command, "runs": [{run}, ...]}, ...]}; task 0 is the job
--     itself with the job's own commands.
--
-- Safe to run again.

SET ROLE zembrel_owner;

-- The helpers carry no SET clause: they run under their definer callers' fixed path.

-- One task as the details show it.
CREATE OR REPLACE FUNCTION zembrel_detail_task(t task) RETURNS jsonb
LANGUAGE sql STABLE AS $$
    SELECT jsonb_build_object(
               'tid', t.tid, 'ptid', t.ptid, 'title', t.title, 'id', t.id,
               'service', t.service, 'state', t.state, 'haslogs', t.haslogs,
               'progress', t.progress, 'cids', to_jsonb(t.cids), 'ants', to_jsonb(t.ants),
               'ptids', to_jsonb(t.ptids), 'serialsubtasks', t.serialsubtasks,
               'resumeblock', t.resumeblock, 'readytime', zembrel_epoch(t.readytime),
               'starttime', zembrel_epoch(t.starttime), 'stoptime', zembrel_epoch(t.stoptime))
$$;

-- The job as the details show it, live or archived; raises for an unknown job.
CREATE OR REPLACE FUNCTION zembrel_detail_job(p_jid bigint) RETURNS jsonb
LANGUAGE plpgsql STABLE AS $$
DECLARE
    rec jsonb;
BEGIN
    SELECT jsonb_build_object(
               'jid', j.jid, 'owner', j.owner, 'title', j.title, 'comment', j.comment,
               'metadata', j.metadata, 'spoolhost', j.spoolhost, 'spooladdr', j.spooladdr,
               'cwd', j.cwd, 'tier', j.tier, 'priority', j.priority,
               'pil', COALESCE(j.pil, j.jid), 'service', j.service,
               'envkey', to_jsonb(j.envkey), 'tags', to_jsonb(j.tags),
               'projects', to_jsonb(j.projects), 'crews', to_jsonb(j.crews),
               'afterjids', to_jsonb(j.afterjids), 'cids', to_jsonb(j.cids),
               'maxactive', j.maxactive, 'editpolicy', j.editpolicy,
               'lockowner', l.lockowner, 'paused', j.pausetime IS NOT NULL,
               'archived', j.tableoid <> 'job'::regclass,
               'state', CASE WHEN j.deletetime IS NOT NULL THEN 'deleted'
                             WHEN j.numactive > 0 THEN 'active'
                             WHEN j.numerror > 0 THEN 'error'
                             WHEN j.numtasks > 0 AND j.numdone = j.numtasks THEN 'done'
                             WHEN j.numready > 0 THEN 'ready'
                             ELSE 'blocked' END,
               'numtasks', j.numtasks, 'numblocked', j.numblocked, 'numready', j.numready,
               'numactive', j.numactive, 'numerror', j.numerror, 'numdone', j.numdone,
               'elapsedsecs', j.elapsedsecs, 'esttotalsecs', j.esttotalsecs,
               'spooltime', zembrel_epoch(j.spooltime), 'starttime', zembrel_epoch(j.starttime),
               'stoptime', zembrel_epoch(j.stoptime), 'pausetime', zembrel_epoch(j.pausetime),
               'aftertime', zembrel_epoch(j.aftertime),
               'deletetime', zembrel_epoch(j.deletetime), 'deleteblame', j.deleteblame)
      INTO rec
      FROM job j LEFT JOIN joblock l ON l.jid = j.jid
     WHERE j.jid = p_jid
     ORDER BY j.tableoid = 'job'::regclass DESC
     LIMIT 1;
    IF rec IS NULL THEN
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    RETURN rec;
END $$;

-- The task nodes {task..., "children": [...]} of the job's top tasks (parent 0 or a parent
-- that does not exist), joined with ", ", children in task id order. Built without
-- recursion, so that a deep tree cannot exhaust the stack and a damaged parent link
-- cannot loop.
CREATE OR REPLACE FUNCTION zembrel_detail_forest(p_jid bigint) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
    parts text[] := '{}';
    prev integer := 0;
    r record;
BEGIN
    FOR r IN
        WITH RECURSIVE tree (tid, depth, path) AS (
            SELECT t.tid, 1, ARRAY[t.tid] FROM task t
             WHERE t.jid = p_jid
               AND (t.ptid = 0 OR NOT EXISTS (SELECT 1 FROM task p
                                               WHERE p.jid = p_jid AND p.tid = t.ptid))
            UNION ALL
            SELECT c.tid, tree.depth + 1, tree.path || c.tid
              FROM tree JOIN task c ON c.jid = p_jid AND c.ptid = tree.tid
             WHERE c.tid <> ALL (tree.path))
        SELECT tree.depth, zembrel_detail_task(t)::text AS data
          FROM tree JOIN task t ON t.jid = p_jid AND t.tid = tree.tid
         ORDER BY tree.path
    LOOP
        IF r.depth <= prev THEN
            parts := parts || repeat(']}', prev - r.depth + 1) || ', '::text;
        END IF;
        -- A record is an object: its closing brace gives way to the children.
        parts := parts || (left(r.data, -1) || ', "children": [');
        prev := r.depth;
    END LOOP;
    parts := parts || repeat(']}', prev);
    RETURN array_to_string(parts, '');
END $$;

-- The members after "tasks": ', "graph": [...]' and ', "notes": [...]' as asked.
CREATE OR REPLACE FUNCTION zembrel_detail_extras(p_jid bigint, p_graph boolean,
                                                 p_notes boolean) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT CASE WHEN COALESCE(p_graph, false) THEN
               ', "graph": ' || COALESCE((
                   SELECT jsonb_agg(jsonb_build_array(l.src, l.dst, l.kind)
                                    ORDER BY l.dst, l.kind, l.src)
                     FROM (SELECT p.src, t.tid AS dst, 'child' AS kind
                             FROM task t,
                                  unnest(CASE WHEN cardinality(t.ptids) > 0 THEN t.ptids
                                              ELSE ARRAY[t.ptid] END) AS p(src)
                            WHERE t.jid = p_jid
                           UNION
                           SELECT a.src, t.tid, 'instance'
                             FROM task t, unnest(t.ants) AS a(src)
                            WHERE t.jid = p_jid) l), '[]'::jsonb)::text
           ELSE '' END
        || CASE WHEN COALESCE(p_notes, false) THEN
               ', "notes": ' || COALESCE((
                   SELECT jsonb_agg(jsonb_build_object(
                                        'noteid', n.noteid, 'notetype', n.notetype,
                                        'author', n.author, 'notetext', n.notetext,
                                        'notetime', zembrel_epoch(n.notetime))
                                    ORDER BY n.noteid)
                     FROM note n
                    WHERE n.itemtype = 'job' AND n.itemid = p_jid::text), '[]'::jsonb)::text
           ELSE '' END
$$;

CREATE OR REPLACE FUNCTION zembreljobdetails(p_jid bigint, p_graph boolean, p_notes boolean)
RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    jinfo jsonb := zembrel_detail_job(p_jid);
BEGIN
    RETURN '{"rc": 0, "jid": ' || p_jid || ', "jinfo": ' || jinfo::text
           || ', "tasks": [' || zembrel_detail_forest(p_jid) || ']'
           || zembrel_detail_extras(p_jid, p_graph, p_notes) || '}';
END $$;

CREATE OR REPLACE FUNCTION zembreljobdetailsflat(p_jid bigint, p_graph boolean,
                                                 p_notes boolean)
RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    jinfo jsonb := zembrel_detail_job(p_jid);
    tasks text;
BEGIN
    SELECT COALESCE(jsonb_agg(zembrel_detail_task(t) ORDER BY t.tid), '[]'::jsonb)::text
      INTO tasks
      FROM task t WHERE t.jid = p_jid;
    RETURN '{"rc": 0, "jid": ' || p_jid || ', "jinfo": ' || jinfo::text
           || ', "tasks": ' || tasks
           || zembrel_detail_extras(p_jid, p_graph, p_notes) || '}';
END $$;

-- (jid, tid) One task, or with tid 0 the job itself, with its commands in command id
-- order and each command's runs in start order; raises for an unknown job or task.
CREATE OR REPLACE FUNCTION zembreljsontaskdetails(p_jid bigint, p_tid integer) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    jinfo jsonb := zembrel_detail_job(p_jid);
    rec jsonb;
    cmds text;
BEGIN
    IF p_tid = 0 THEN
        rec := jsonb_build_object('tid', 0, 'ptid', 0, 'title', jinfo -> 'title',
                                  'state', jinfo -> 'state', 'cids', jinfo -> 'cids',
                                  'starttime', jinfo -> 'starttime',
                                  'stoptime', jinfo -> 'stoptime');
    ELSE
        SELECT zembrel_detail_task(t) INTO rec
          FROM task t WHERE t.jid = p_jid AND t.tid = p_tid
         LIMIT 1;
        IF rec IS NULL THEN
            RAISE EXCEPTION 'no such task: J%/T%', p_jid, p_tid USING ERRCODE = 'no_data_found';
        END IF;
    END IF;
    SELECT COALESCE(jsonb_agg(jsonb_build_object(
               'cid', c.cid, 'tid', c.tid, 'iid', c.iid, 'state', c.state,
               'haslogs', c.haslogs, 'checkpointed', c.checkpointed, 'type', c.type,
               'id', c.id, 'refersto', c.refersto, 'service', c.service,
               'tags', to_jsonb(c.tags), 'envkey', to_jsonb(c.envkey),
               'argv', to_jsonb(c.argv), 'msg', c.msg, 'exitcode', c.exitcode,
               'retryrc', to_jsonb(c.retryrc), 'minslots', c.minslots, 'maxslots', c.maxslots,
               'minhosts', c.minhosts, 'maxhosts', c.maxhosts, 'minrunsecs', c.minrunsecs,
               'maxrunsecs', c.maxrunsecs, 'starttime', zembrel_epoch(c.starttime),
               'stoptime', zembrel_epoch(c.stoptime),
               'runs', COALESCE((
                   SELECT jsonb_agg(jsonb_build_object(
                              'iid', i.iid, 'blade', b.name, 'addr', b.ipaddr,
                              'current', i.current, 'numslots', i.numslots,
                              'numhosts', i.numhosts, 'limits', to_jsonb(i.limits),
                              'starttime', zembrel_epoch(i.starttime),
                              'stoptime', zembrel_epoch(i.stoptime), 'exitcode', i.exitcode,
                              'endstate', i.endstate, 'checkpointed', i.checkpointed,
                              'elapsed', i.elapsed, 'tuser', i.tuser, 'tsys', i.tsys,
                              'maxrss', i.maxrss, 'maxvsz', i.maxvsz, 'maxcpu', i.maxcpu)
                              ORDER BY i.iid)
                     FROM invocation i LEFT JOIN blade b ON b.bladeid = i.bladeid
                    WHERE i.jid = c.jid AND i.cid = c.cid), '[]'::jsonb))
               ORDER BY c.cid), '[]'::jsonb)::text
      INTO cmds
      FROM command c WHERE c.jid = p_jid AND c.tid = p_tid;
    RETURN '{"rc": 0, "jid": ' || p_jid || ', "tid": ' || p_tid
           || ', "owner": ' || (jinfo -> 'owner')::text
           || ', "task": ' || rec::text || ', "cmds": ' || cmds || '}';
END $$;

REVOKE EXECUTE ON FUNCTION zembrel_detail_task(task), zembrel_detail_job(bigint),
    zembrel_detail_forest(bigint), zembrel_detail_extras(bigint, boolean, boolean),
    zembreljobdetails(bigint, boolean, boolean),
    zembreljobdetailsflat(bigint, boolean, boolean),
    zembreljsontaskdetails(bigint, integer) FROM PUBLIC;

INSERT INTO zembrel_function_grants (rolname, proname) VALUES
    ('dashboard', 'zembreljobdetails'),
    ('dashboard', 'zembreljobdetailsflat'),
    ('dashboard', 'zembreljsontaskdetails'),
    ('wqreader', 'zembreljobdetails'),
    ('wqreader', 'zembreljobdetailsflat'),
    ('wqreader', 'zembreljsontaskdetails')
ON CONFLICT DO NOTHING;

DO $$ BEGIN PERFORM zembrel_apply_grants(); END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (10, 'dashboard job and task details') ON CONFLICT (version) DO NOTHING;

RESET ROLE;
