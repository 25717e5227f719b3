-- Staging of spooled job files: ZembrelSpoolFile reads an incoming job file of the engine's
-- incoming directory and inserts its job, tasks and commands (or an expand result's tasks
-- and commands) in the caller's transaction, through the Python module
-- zembrel.apps.spooler._dbstaging that PL/Python runs inside the server. The module's
-- directory is recorded by zembrel-dbctl, the incoming directory by the engine at start-up
-- (ZembrelSpoolIncomingDir), each in zembrel_spool_setting, which only their writers change.
--
-- The loader's task and command records are built by one SQL source (zembrel_task_record,
-- zembrel_command_record) for ZembrelTasktreeFile, ZembrelCmdlistFile and the expand result
-- file, so that an expand result reads as a loaded job would; the two loader functions are
-- replaced here with output unchanged, and are changed in this file from now on.
--
-- Safe to run again: IF NOT EXISTS, CREATE OR REPLACE, ON CONFLICT DO NOTHING.

-- An untrusted language and its functions need the superuser.
CREATE EXTENSION IF NOT EXISTS plpython3u;

SET ROLE zembrel_owner;

-- Kept with the job, never run.
ALTER TABLE job ADD COLUMN IF NOT EXISTS remoteclean text NOT NULL DEFAULT '';

-- 'incomingdir' (ZembrelSpoolIncomingDir) and 'moduledir' (zembrel-dbctl): the staging
-- function trusts no caller's word for either.
CREATE TABLE IF NOT EXISTS zembrel_spool_setting (
    name  text PRIMARY KEY,
    value text NOT NULL
);

-- The answer of each staged expand result, so that staging one again answers the same and
-- inserts nothing; it goes with its job.
CREATE TABLE IF NOT EXISTS zembrel_spool_expand (
    jid     bigint NOT NULL REFERENCES job (jid) ON DELETE CASCADE,
    context text NOT NULL,
    answer  text NOT NULL,
    PRIMARY KEY (jid, context)
);

-- ---------------------------------------------------------------- the loader's records

-- The helpers carry no SET clause: they run under their definer callers' fixed path, and
-- the record builders stay inlinable (as STABLE as what they call, no more).
CREATE OR REPLACE FUNCTION zembrel_task_record(t task) RETURNS jsonb
LANGUAGE sql STABLE AS $$
    SELECT jsonb_build_object(
               'tid', t.tid, 'title', t.title,
               'state', CASE WHEN t.haslogs THEN '+' ELSE '-' END
                        || zembrel_state_letter(t.state, false),
               'cids', to_jsonb(t.cids), 'ants', to_jsonb(t.ants),
               'ptids', to_jsonb(t.ptids), 'id', t.id, 'service', t.service,
               'serialsubtasks', t.serialsubtasks, 'resumeblock', t.resumeblock,
               'progress', t.progress)
$$;

CREATE OR REPLACE FUNCTION zembrel_command_record(c command) RETURNS jsonb
LANGUAGE sql STABLE AS $$
    SELECT jsonb_strip_nulls(jsonb_build_object(
               'cid', c.cid, 'tid', c.tid, 'iid', c.iid,
               'state', zembrel_state_letter(c.state, c.haslogs),
               'type', c.type, 'msg', c.msg, 'expandfile', c.expandfile,
               'service', c.service, 'refersto', c.refersto, 'id', c.id,
               'envkey', to_jsonb(c.envkey), 'retryrc', to_jsonb(c.retryrc),
               'tags', to_jsonb(c.tags), 'argv', to_jsonb(c.argv),
               'minrunsecs', c.minrunsecs, 'maxrunsecs', c.maxrunsecs,
               'starttime', zembrel_epoch(c.starttime), 'stoptime', zembrel_epoch(c.stoptime),
               'minHosts', c.minhosts, 'maxHosts', c.maxhosts,
               'minSlots', c.minslots, 'maxSlots', c.maxslots,
               'resumewhile', zembrel_json_or(c.resumewhile, NULL),
               'resumepin', c.resumepin, 'exitcode', c.exitcode,
               'blade', NULLIF(c.blade, '')))
$$;

-- The task nodes {"data": <task record>, "children": [...]}, joined with ", ", of the
-- job's top tasks (p_ptid NULL: parent 0 or a parent that does not exist) or of the
-- children of task p_ptid above task p_mintid, with their subtrees; children in task id
-- order. Built without recursion, so a deep tree cannot exhaust the stack and a damaged
-- parent link cannot loop.
CREATE OR REPLACE FUNCTION zembrel_task_forest(p_jid bigint, p_ptid integer, p_mintid integer)
RETURNS text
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

-- {"<cid>": <command record>, ...} of the job's commands above p_mincid.
CREATE OR REPLACE FUNCTION zembrel_command_dict(p_jid bigint, p_mincid integer) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT COALESCE(jsonb_object_agg(c.cid::text, zembrel_command_record(c)), '{}'::jsonb)::text
      FROM command c WHERE c.jid = p_jid AND c.cid > p_mincid
$$;

-- {"children": [{"data": <task record>, "children": [...]}, ...]}: the job's tasks by their
-- parent (ptid 0 is the job).
CREATE OR REPLACE FUNCTION zembreltasktreefile(p_jid bigint) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    PERFORM 1 FROM job WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    RETURN '{"children": [' || zembrel_task_forest(p_jid, NULL, 0) || ']}';
END $$;

-- {"<cid>": <command record>, ...}
CREATE OR REPLACE FUNCTION zembrelcmdlistfile(p_jid bigint) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    PERFORM 1 FROM job WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    RETURN zembrel_command_dict(p_jid, 0);
END $$;

-- ---------------------------------------------------------------- staging

-- (absolute path of the engine's incoming directory, without a trailing "/")
CREATE OR REPLACE FUNCTION zembrelspoolincomingdir(p_dir text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    IF p_dir IS NULL OR p_dir !~ '^/.' OR p_dir ~ '/$' OR p_dir ~ '[[:cntrl:]]' THEN
        RAISE EXCEPTION 'not an absolute directory path without a trailing "/": %', p_dir;
    END IF;
    INSERT INTO zembrel_spool_setting (name, value) VALUES ('incomingdir', p_dir)
        ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value;
END $$;

RESET ROLE;

-- The Python side: made by the superuser (the language is untrusted), then handed to the
-- owner role, so that it runs as that role, like the other functions, and only the owner
-- may call it. Its module is imported once per server process.
CREATE OR REPLACE FUNCTION zembrel_spool_stage(p_path text, OUT answer text, OUT fault text)
LANGUAGE plpython3u SET search_path = public, pg_temp AS $$
stage = SD.get('stage')
if stage is None:
    import sys
    rows = plpy.execute("SELECT value FROM zembrel_spool_setting WHERE name = 'moduledir'")
    if not rows:
        return [None, 'no staging module directory recorded (zembrel-dbctl records it)']
    if rows[0]['value'] not in sys.path:
        sys.path.insert(0, rows[0]['value'])
    from zembrel.apps.spooler import _dbstaging
    stage = SD['stage'] = _dbstaging.stage_file
return stage(plpy, p_path)
$$;
ALTER FUNCTION zembrel_spool_stage(text) OWNER TO zembrel_owner;
REVOKE EXECUTE ON FUNCTION zembrel_spool_stage(text) FROM PUBLIC;

SET ROLE zembrel_owner;

-- (path of an incoming job file) answers the queue editor's load or expand request text;
-- a refusal is an error naming the line and the fault, and leaves nothing inserted.
CREATE OR REPLACE FUNCTION zembrelspoolfile(p_path text) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    r record;
BEGIN
    SELECT * INTO r FROM zembrel_spool_stage(p_path);
    IF r.fault IS NOT NULL THEN
        RAISE EXCEPTION '%', r.fault;
    END IF;
    RETURN r.answer;
END $$;

INSERT INTO zembrel_function_grants (rolname, proname) VALUES
    ('spooler', 'zembrelspoolfile'),
    ('bootstrap', 'zembrelspoolincomingdir')
ON CONFLICT DO NOTHING;

DO $$ BEGIN PERFORM zembrel_apply_grants(); END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (6, 'spool staging') ON CONFLICT (version) DO NOTHING;

RESET ROLE;
