-- Stored functions the engine calls: task progress, state recording, listings, the three
-- job records the loader reads, job ids, job lifecycle, locks, notes and blade records.
--
-- The engine writes the names in mixed case without quotes, so they are made here in lower
-- case. State functions may arrive several to one statement ("; " between them): a
-- harmless mismatch (an unknown job, task or command, a state already set) gives a NOTICE
-- and changes nothing, so that one stale call does not undo the others. Fetch functions
-- answer one text and fail for an unknown job.
--
-- Writers run as the owner (SECURITY DEFINER with a fixed search path); the listing
-- functions run as the caller, because their condition text comes from the dashboard.
--
-- Safe to run again (CREATE OR REPLACE only).

SET ROLE zembrel_owner;

-- The writers keep their plans for the session from their first call, which is often made
-- on fresh, nearly empty tables whose statistics would pick sequential scans; those would
-- then run on every call as the tables grow. Their look-ups are by key, so they always want
-- the indexes: enable_seqscan is off for them (and for the task counter trigger).

-- ---------------------------------------------------------------- helpers

-- The decimal ids of a comma-separated list; anything else in it is passed over.
CREATE OR REPLACE FUNCTION zembrel_id_list(p_list text) RETURNS integer[]
LANGUAGE sql IMMUTABLE AS $$
    SELECT COALESCE(array_agg(x::integer ORDER BY n), '{}')
      FROM regexp_split_to_table(COALESCE(p_list, ''), '\s*,\s*') WITH ORDINALITY AS s(x, n)
     WHERE x ~ '^\d{1,9}$'
$$;

-- One-letter state of the load records: upper case, lower case when there are logs.
CREATE OR REPLACE FUNCTION zembrel_state_letter(p_state text, p_haslogs boolean) RETURNS text
LANGUAGE sql IMMUTABLE SET search_path = public, pg_temp AS $$
    SELECT CASE WHEN p_haslogs THEN lower(l) ELSE l END
      FROM (SELECT CASE p_state WHEN 'active' THEN 'A' WHEN 'cleaning' THEN 'C'
                                WHEN 'error' THEN 'E' WHEN 'done' THEN 'D'
                                WHEN 'ready' THEN 'R' ELSE 'B' END AS l) s
$$;

CREATE OR REPLACE FUNCTION zembrel_epoch(p_time timestamptz) RETURNS double precision
LANGUAGE sql IMMUTABLE SET search_path = public, pg_temp AS $$
    SELECT COALESCE(EXTRACT(EPOCH FROM p_time)::double precision, 0)
$$;

-- A JSON text kept in a column, or the fallback when it does not parse.
CREATE OR REPLACE FUNCTION zembrel_json_or(p_text text, p_fallback jsonb) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE SET search_path = public, pg_temp AS $$
BEGIN
    IF p_text IS NULL OR p_text = '' THEN
        RETURN p_fallback;
    END IF;
    RETURN p_text::jsonb;
EXCEPTION WHEN others THEN
    RETURN p_fallback;
END $$;

-- A time member of a blade record: "TO_TIMESTAMP(<seconds>)" or "CURRENT_TIMESTAMP". The
-- text is read, never run: it carries what the blade reported.
CREATE OR REPLACE FUNCTION zembrel_blade_time(p_text text) RETURNS timestamptz
LANGUAGE plpgsql STABLE SET search_path = public, pg_temp AS $$
DECLARE
    m text[];
BEGIN
    IF p_text IS NULL THEN
        RETURN NULL;
    END IF;
    IF upper(btrim(p_text)) IN ('CURRENT_TIMESTAMP', 'NOW()') THEN
        RETURN now();
    END IF;
    m := regexp_match(p_text, '^\s*TO_TIMESTAMP\(\s*(\d{1,12}(\.\d{0,6})?)\s*\)\s*$', 'i');
    IF m IS NULL THEN
        RETURN NULL;
    END IF;
    RETURN to_timestamp(m[1]::double precision);
END $$;

-- The helpers below (and zembrel_id_list) carry no SET clause of their own: they are
-- called only from the definer functions, whose fixed search path they run under, and a
-- SET clause costs a settings change on every call.

-- The job exists as a live row.
CREATE OR REPLACE FUNCTION zembrel_live_job(p_jid bigint, p_caller text) RETURNS boolean
LANGUAGE plpgsql STABLE AS $$
BEGIN
    PERFORM 1 FROM ONLY job WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE NOTICE '%: no live job %', p_caller, p_jid;
        RETURN false;
    END IF;
    RETURN true;
END $$;

-- Sets the state of live tasks of a job (task 0, the job itself, has no row); tasks that
-- already hold the state are left alone. Returns the number changed.
CREATE OR REPLACE FUNCTION zembrel_set_task_states(p_jid bigint, p_tids integer[],
                                                   p_state text, p_time timestamptz)
RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    n integer;
BEGIN
    UPDATE ONLY task
       SET state = p_state,
           readytime = CASE WHEN p_state = 'ready' THEN p_time ELSE readytime END,
           starttime = CASE WHEN p_state = 'active' THEN COALESCE(starttime, p_time)
                            ELSE starttime END,
           stoptime = CASE WHEN p_state IN ('done', 'error') THEN p_time
                           WHEN p_state IN ('blocked', 'ready') THEN NULL
                           ELSE stoptime END
     WHERE jid = p_jid AND tid = ANY (p_tids) AND state <> p_state;
    GET DIAGNOSTICS n = ROW_COUNT;
    RETURN n;
END $$;

-- ---------------------------------------------------------------- task progress batch

-- '[jid, [tid,percent, tid,percent ...], jid, [...] ...]'
CREATE OR REPLACE FUNCTION zembreltasksupdateprogress(p_batch text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
DECLARE
    doc jsonb := p_batch::jsonb;
BEGIN
    IF jsonb_typeof(doc) <> 'array' THEN
        RAISE EXCEPTION 'progress batch is not a JSON list';
    END IF;
    WITH jobs AS (
        SELECT (doc -> (2 * g))::text::numeric::bigint AS jid, doc -> (2 * g + 1) AS pairs
          FROM generate_series(0, jsonb_array_length(doc) / 2 - 1) AS g
         WHERE jsonb_typeof(doc -> (2 * g)) = 'number'
           AND jsonb_typeof(doc -> (2 * g + 1)) = 'array'),
    items AS (
        SELECT jid, (pairs -> (2 * k))::text::numeric::integer AS tid,
               (pairs -> (2 * k + 1))::text::numeric::integer AS pct
          FROM jobs, generate_series(0, jsonb_array_length(pairs) / 2 - 1) AS k
         WHERE jsonb_typeof(pairs -> (2 * k)) = 'number'
           AND jsonb_typeof(pairs -> (2 * k + 1)) = 'number')
    UPDATE ONLY task t SET progress = LEAST(GREATEST(i.pct, 0), 100)
      FROM items i
     WHERE t.jid = i.jid AND t.tid = i.tid;
END $$;

-- 'jid:tid,tid jid:tid ...'
CREATE OR REPLACE FUNCTION zembreltaskshaslog(p_batch text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
DECLARE
    grp text;
    m text[];
BEGIN
    FOR grp IN SELECT x FROM regexp_split_to_table(btrim(COALESCE(p_batch, '')), '\s+') AS x
                WHERE x <> '' LOOP
        m := regexp_match(grp, '^(\d{1,18}):([\d,]*)$');
        IF m IS NULL THEN
            RAISE NOTICE 'zembreltaskshaslog: passed over "%"', grp;
            CONTINUE;
        END IF;
        UPDATE ONLY task SET haslogs = true
         WHERE jid = m[1]::bigint AND tid = ANY (zembrel_id_list(m[2])) AND NOT haslogs;
    END LOOP;
END $$;

-- 'jid,elapsed,estimate jid,elapsed,estimate ...'
CREATE OR REPLACE FUNCTION zembreljobsupdatetotaltime(p_batch text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
DECLARE
    grp text;
    m text[];
BEGIN
    FOR grp IN SELECT x FROM regexp_split_to_table(btrim(COALESCE(p_batch, '')), '\s+') AS x
                WHERE x <> '' LOOP
        m := regexp_match(grp, '^(\d{1,18}),(-?\d{1,15}(?:\.\d*)?),(-?\d{1,15}(?:\.\d*)?)$');
        IF m IS NULL THEN
            RAISE NOTICE 'zembreljobsupdatetotaltime: passed over "%"', grp;
            CONTINUE;
        END IF;
        UPDATE ONLY job SET elapsedsecs = m[2]::double precision,
                            esttotalsecs = m[3]::double precision
         WHERE jid = m[1]::bigint;
    END LOOP;
END $$;

-- ---------------------------------------------------------------- state recording

-- Retried tasks go back to ready or blocked. The engine sends no statement per requeued
-- command, so the commands that must run again are reset here: every finished command of
-- a task that was done, and the failed ones of any other task.
CREATE OR REPLACE FUNCTION zembreltasksretry(p_jid bigint, p_ready text, p_blocked text,
                                             p_resumed boolean) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
DECLARE
    ready integer[] := zembrel_id_list(p_ready);
    blocked integer[] := zembrel_id_list(p_blocked);
    alltids integer[] := zembrel_id_list(p_ready) || zembrel_id_list(p_blocked);
BEGIN
    IF NOT zembrel_live_job(p_jid, 'zembreltasksretry') THEN
        RETURN;
    END IF;
    UPDATE ONLY command c
       SET state = 'blocked', exitcode = 0, checkpointed = false
      FROM ONLY task t
     WHERE t.jid = p_jid AND t.tid = ANY (alltids) AND c.jid = t.jid AND c.tid = t.tid
       AND (c.state IN ('error', 'cleaning') OR (t.state = 'done' AND c.state = 'done'));
    PERFORM zembrel_set_task_states(p_jid, ready, 'ready', now());
    PERFORM zembrel_set_task_states(p_jid, blocked, 'blocked', now());
END $$;

CREATE OR REPLACE FUNCTION zembreltasksready(p_jid bigint, p_tids text, p_time timestamptz)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
BEGIN
    IF NOT zembrel_live_job(p_jid, 'zembreltasksready') THEN
        RETURN;
    END IF;
    PERFORM zembrel_set_task_states(p_jid, zembrel_id_list(p_tids), 'ready', p_time);
END $$;

-- A skipped task is done, and so is every command of it that had not finished.
CREATE OR REPLACE FUNCTION zembreltaskskip(p_jid bigint, p_tid integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
BEGIN
    IF NOT zembrel_live_job(p_jid, 'zembreltaskskip') THEN
        RETURN;
    END IF;
    UPDATE ONLY command SET state = 'done'
     WHERE jid = p_jid AND tid = p_tid AND state <> 'done';
    IF p_tid > 0 AND zembrel_set_task_states(p_jid, ARRAY[p_tid], 'done', now()) = 0 THEN
        RAISE NOTICE 'zembreltaskskip: J%/T% unknown or already done', p_jid, p_tid;
    END IF;
END $$;

CREATE OR REPLACE FUNCTION zembreltasknocommandsdone(p_jid bigint, p_tid integer)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
BEGIN
    IF NOT zembrel_live_job(p_jid, 'zembreltasknocommandsdone') THEN
        RETURN;
    END IF;
    IF zembrel_set_task_states(p_jid, ARRAY[p_tid], 'done', now()) = 0 THEN
        RAISE NOTICE 'zembreltasknocommandsdone: J%/T% unknown or already done', p_jid, p_tid;
    END IF;
END $$;

-- (jid, 'tid,tid...', state name, note)
CREATE OR REPLACE FUNCTION zembreltaskschangestate(p_jid bigint, p_tids text, p_state text,
                                                   p_note text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
DECLARE
    s text := lower(btrim(COALESCE(p_state, '')));
BEGIN
    IF s NOT IN ('blocked', 'ready', 'active', 'cleaning', 'error', 'done') THEN
        RAISE NOTICE 'zembreltaskschangestate: unknown state "%"', p_state;
        RETURN;
    END IF;
    IF NOT zembrel_live_job(p_jid, 'zembreltaskschangestate') THEN
        RETURN;
    END IF;
    PERFORM zembrel_set_task_states(p_jid, zembrel_id_list(p_tids), s, now());
END $$;

-- (jid, tid, cid, slots, blade name, 'limit,limit', hosts, start time, first start of the
-- job). Every start is a new invocation: the command's iid grows by one and never resets.
CREATE OR REPLACE FUNCTION zembrelcommandstart(p_jid bigint, p_tid integer, p_cid integer,
                                               p_slots integer, p_blade text,
                                               p_limits text, p_hosts integer,
                                               p_time timestamptz, p_first boolean)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
DECLARE
    n integer;
    bid integer;
BEGIN
    -- Few statements on purpose: each one costs more than the row work it does.
    WITH c AS (
        UPDATE ONLY command
           SET iid = iid + 1, state = 'active', starttime = p_time, stoptime = NULL,
               exitcode = 0, checkpointed = false
         WHERE jid = p_jid AND cid = p_cid
        RETURNING iid)
    SELECT c.iid, b.bladeid INTO n, bid
      FROM c LEFT JOIN ONLY blade b ON COALESCE(p_blade, '') <> '' AND b.name = p_blade;
    IF NOT FOUND THEN
        RAISE NOTICE 'zembrelcommandstart: no live command J%/C%', p_jid, p_cid;
        RETURN;
    END IF;
    IF bid IS NULL AND COALESCE(p_blade, '') <> '' THEN
        -- A start may be recorded before the blade's first report: name it by itself
        -- until that report brings its address.
        INSERT INTO blade (name, ipaddr, port) VALUES (p_blade, p_blade, 9005)
            ON CONFLICT (name) DO UPDATE SET name = EXCLUDED.name
            RETURNING bladeid INTO bid;
    END IF;
    -- One statement: the sub-statements see the rows as they were before it, so the
    -- previous run loses "current" and the new one (not yet visible) keeps it.
    WITH prev AS (
        UPDATE ONLY invocation SET current = false
         WHERE jid = p_jid AND cid = p_cid AND current),
    run AS (
        INSERT INTO invocation (jid, cid, iid, tid, bladeid, numslots, numhosts, limits,
                                current, starttime)
        VALUES (p_jid, p_cid, n, p_tid, bid, GREATEST(COALESCE(p_slots, 1), 1),
                GREATEST(COALESCE(p_hosts, 1), 1),
                CASE WHEN COALESCE(p_limits, '') = '' THEN '{}'::text[]
                     ELSE COALESCE((SELECT array_agg(x ORDER BY k)
                                      FROM regexp_split_to_table(p_limits, '\s*,\s*')
                                           WITH ORDINALITY AS s(x, k)
                                     WHERE x <> ''), '{}') END,
                true, p_time)),
    tsk AS (
        UPDATE ONLY task
           SET state = 'active', starttime = COALESCE(starttime, p_time)
         WHERE p_tid > 0 AND jid = p_jid AND tid = p_tid AND state <> 'active')
    UPDATE ONLY job SET starttime = COALESCE(starttime, p_time), stoptime = NULL
     WHERE jid = p_jid AND (starttime IS NULL OR stoptime IS NOT NULL);
END $$;

-- (jid, tid, cid, exit code, the task's resulting state ('ready', 'done' or 'error'), stop
-- time, task has logs, checkpointed, maxrss, maxvsz, tuser, tsys, seconds, maxcpu). A
-- failed run whose task was requeued while it ran leaves the command blocked and the task
-- as the requeue set it.
CREATE OR REPLACE FUNCTION zembrelcommandstop(p_jid bigint, p_tid integer, p_cid integer,
                                              p_exitcode integer, p_state text,
                                              p_time timestamptz, p_haslogs boolean,
                                              p_checkpointed boolean,
                                              p_maxrss double precision,
                                              p_maxvsz double precision,
                                              p_tuser double precision,
                                              p_tsys double precision,
                                              p_secs double precision,
                                              p_maxcpu double precision)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
DECLARE
    s text := lower(btrim(COALESCE(p_state, '')));
    logs boolean := COALESCE(p_haslogs, false);
    ncmd integer;
    nrun integer;
BEGIN
    IF s NOT IN ('blocked', 'ready', 'active', 'cleaning', 'error', 'done') THEN
        RAISE NOTICE 'zembrelcommandstop: unknown state "%"', p_state;
        RETURN;
    END IF;
    -- One statement: every sub-statement sees the rows as they were before it, so the
    -- requeue test reads the task's state from before this stop. A run exists only for a
    -- live command (its key references it), so nothing changes for an unknown command.
    WITH rq AS (
        SELECT COALESCE((SELECT p_exitcode <> 0 AND t.state NOT IN ('active', 'cleaning')
                           FROM ONLY task t
                          WHERE p_tid > 0 AND t.jid = p_jid AND t.tid = p_tid), false)
               AS requeued),
    run AS (
        UPDATE ONLY invocation
           SET stoptime = p_time, exitcode = p_exitcode, endstate = s,
               checkpointed = COALESCE(p_checkpointed, false),
               maxrss = COALESCE(p_maxrss, 0), maxvsz = COALESCE(p_maxvsz, 0),
               tuser = COALESCE(p_tuser, 0), tsys = COALESCE(p_tsys, 0),
               elapsed = COALESCE(p_secs, 0), maxcpu = COALESCE(p_maxcpu, 0)
         WHERE jid = p_jid AND cid = p_cid AND current AND stoptime IS NULL
        RETURNING 1),
    cmd AS (
        UPDATE ONLY command
           SET state = CASE WHEN rq.requeued THEN 'blocked'
                            WHEN p_exitcode <> 0 THEN 'error' ELSE 'done' END,
               stoptime = p_time, exitcode = p_exitcode,
               checkpointed = COALESCE(p_checkpointed, false),
               haslogs = haslogs OR logs
          FROM rq
         WHERE jid = p_jid AND cid = p_cid
        RETURNING rq.requeued),
    tsk AS (
        -- The times move only with a change of state, as zembrel_set_task_states moves them.
        UPDATE ONLY task t
           SET state = s,
               readytime = CASE WHEN t.state <> s AND s = 'ready' THEN p_time
                                ELSE t.readytime END,
               starttime = CASE WHEN t.state <> s AND s = 'active'
                                THEN COALESCE(t.starttime, p_time) ELSE t.starttime END,
               stoptime = CASE WHEN t.state = s THEN t.stoptime
                               WHEN s IN ('done', 'error') THEN p_time
                               WHEN s IN ('blocked', 'ready') THEN NULL
                               ELSE t.stoptime END,
               haslogs = t.haslogs OR logs
          FROM cmd
         WHERE p_tid > 0 AND NOT cmd.requeued AND t.jid = p_jid AND t.tid = p_tid
           AND (t.state <> s OR (logs AND NOT t.haslogs)))
    SELECT (SELECT count(*) FROM cmd), (SELECT count(*) FROM run) INTO ncmd, nrun;
    IF ncmd = 0 THEN
        RAISE NOTICE 'zembrelcommandstop: no live command J%/C%', p_jid, p_cid;
    ELSIF nrun = 0 THEN
        RAISE NOTICE 'zembrelcommandstop: no running invocation of J%/C%', p_jid, p_cid;
    END IF;
END $$;

CREATE OR REPLACE FUNCTION zembreljobstopped(p_jid bigint, p_time timestamptz) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
SET enable_seqscan = off AS $$
BEGIN
    UPDATE ONLY job SET stoptime = p_time WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE NOTICE 'zembreljobstopped: no live job %', p_jid;
    END IF;
END $$;

-- ---------------------------------------------------------------- listings

-- The row limit of a listing: the given one, else the "maxrecords" parameter.
CREATE OR REPLACE FUNCTION zembrel_list_limit(p_trunc integer) RETURNS integer
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
    SELECT GREATEST(COALESCE(p_trunc, (SELECT value FROM param WHERE name = 'maxrecords'),
                             5000), 0)
$$;

-- (condition over the job listing's columns, row limit or NULL, include archived jobs,
-- include metadata). Newest jobs first. Runs as the caller: the condition is the
-- dashboard's, and the dashboard's role can only read.
CREATE OR REPLACE FUNCTION zembreljsonjobsforsql(p_cond text, p_trunc integer,
                                                 p_archives boolean, p_metadata boolean)
RETURNS text
LANGUAGE plpgsql SECURITY INVOKER SET search_path = public, pg_temp AS $$
DECLARE
    cond text := COALESCE(NULLIF(btrim(COALESCE(p_cond, '')), ''), 'true');
    result text;
BEGIN
    EXECUTE format(
        'SELECT json_build_object(''rc'', 0, '
        '       ''rows'', COALESCE(json_agg(r ORDER BY r.jid DESC), ''[]''))::text '
        'FROM (SELECT jid, owner, title, comment, %s spoolhost, spooladdr, tier, priority, '
        '  COALESCE(pil, jid) AS pil, service, envkey, tags, projects, crews, afterjids, '
        '  maxactive, editpolicy, '
        '  lockowner, numtasks, numblocked, numready, numactive, numerror, numdone, '
        '  elapsedsecs, esttotalsecs, zembrel_epoch(spooltime) AS spooltime, '
        '  zembrel_epoch(starttime) AS starttime, zembrel_epoch(stoptime) AS stoptime, '
        '  zembrel_epoch(pausetime) AS pausetime, zembrel_epoch(aftertime) AS aftertime, '
        '  zembrel_epoch(deletetime) AS deletetime '
        '  FROM %s job LEFT JOIN joblock USING (jid) WHERE (%s) '
        '  ORDER BY jid DESC LIMIT %s) r',
        CASE WHEN COALESCE(p_metadata, true) THEN 'metadata,' ELSE '' END,
        CASE WHEN COALESCE(p_archives, false) THEN '' ELSE 'ONLY' END,
        cond, zembrel_list_limit(p_trunc))
    INTO result;
    RETURN result;
END $$;

-- (condition over the blade listing's columns, row limit or NULL, include cleared blades).
-- The listing adds "owners" (",owner,owner,") and "taskcount" from the running commands.
CREATE OR REPLACE FUNCTION zembreljsonbladesforsql(p_cond text, p_trunc integer,
                                                   p_archives boolean)
RETURNS text
LANGUAGE plpgsql SECURITY INVOKER SET search_path = public, pg_temp AS $$
DECLARE
    cond text := COALESCE(NULLIF(btrim(COALESCE(p_cond, '')), ''), 'true');
    result text;
BEGIN
    EXECUTE format(
        'SELECT json_build_object(''rc'', 0, '
        '       ''rows'', COALESCE(json_agg(r ORDER BY r.name), ''[]''))::text '
        'FROM (SELECT name, ipaddr, port, numcpu, numslots, udi, loadavg, availmemory, '
        '  availdisk, profile, status, nimby, version, osname, osversion, gpulabel, owners, '
        '  taskcount, zembrel_epoch(starttime) AS starttime, '
        '  zembrel_epoch(boottime) AS boottime, '
        '  zembrel_epoch(heartbeattime) AS heartbeattime, '
        '  zembrel_epoch(cleartime) AS cleartime '
        '  FROM (SELECT b.*, COALESCE(o.owners, '''') AS owners, '
        '               COALESCE(o.taskcount, 0) AS taskcount '
        '          FROM %s blade b LEFT JOIN '
        '               (SELECT i.bladeid, '','' || string_agg(DISTINCT j.owner, '','') '
        '                       || '','' AS owners, count(*) AS taskcount '
        '                  FROM ONLY invocation i JOIN ONLY job j ON j.jid = i.jid '
        '                 WHERE i.current AND i.stoptime IS NULL GROUP BY i.bladeid) o '
        '               ON o.bladeid = b.bladeid) AS blade '
        '  WHERE (%s) ORDER BY name LIMIT %s) r',
        CASE WHEN COALESCE(p_archives, false) THEN '' ELSE 'ONLY' END,
        cond, zembrel_list_limit(p_trunc))
    INTO result;
    RETURN result;
END $$;

-- ---------------------------------------------------------------- the loader's records

-- The job record (also the record of the job's own task 0). A job that has tasks and has
-- finished them all is "-D"; otherwise the engine works the state out from the tasks.
CREATE OR REPLACE FUNCTION zembreljobinfofile(p_jid bigint) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    j job%ROWTYPE;
    lk joblock%ROWTYPE;
    rec jsonb;
BEGIN
    SELECT * INTO j FROM job WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    SELECT * INTO lk FROM joblock WHERE jid = p_jid;
    rec := jsonb_build_object(
        'jid', j.jid, 'tid', 0, 'user', j.owner, 'title', j.title, 'comment', j.comment,
        'metadata', j.metadata, 'cwd', j.cwd, 'spoolhost', j.spoolhost,
        'spooladdr', j.spooladdr, 'pil', COALESCE(j.pil, j.jid), 'priority', j.priority,
        'paused', CASE WHEN j.pausetime IS NULL THEN 0 ELSE 1 END,
        'envkey', to_jsonb(j.envkey), 'tags', to_jsonb(j.tags),
        'projects', to_jsonb(j.projects), 'crews', to_jsonb(j.crews),
        'afterJids', to_jsonb(j.afterjids), 'dirmaps', zembrel_json_or(j.dirmaps, '[]'),
        'minSlots', j.minslots, 'maxSlots', j.maxslots, 'maxActive', COALESCE(j.maxactive, 0),
        'spooltime', to_char(j.spooltime, 'YYYY MM DD HH24:MI:SS'),
        'elapsedTaskSecs', j.elapsedsecs, 'estTotalTaskSecs', j.esttotalsecs,
        'tier', j.tier, 'editpolicy', j.editpolicy, 'cids', to_jsonb(j.cids),
        'serialsubtasks', j.serialsubtasks, 'resumeblock', j.resumeblock,
        'nTasks', jsonb_build_array(j.numtasks, j.numdone, j.numactive, j.numerror),
        'state', CASE WHEN j.numtasks > 0 AND j.numdone = j.numtasks THEN '-D' ELSE '-B' END);
    IF j.service <> '' THEN
        rec := rec || jsonb_build_object('service', j.service);
    END IF;
    IF j.aftertime IS NOT NULL THEN
        rec := rec || jsonb_build_object('afterTime', floor(zembrel_epoch(j.aftertime)));
    END IF;
    IF lk.jid IS NOT NULL THEN
        rec := rec || jsonb_build_object('lockowner', lk.lockowner);
    END IF;
    IF j.deletetime IS NOT NULL THEN
        rec := rec || jsonb_build_object('deletetime', zembrel_epoch(j.deletetime));
    END IF;
    RETURN rec::text;
END $$;

-- {"children": [{"data": <task record>, "children": [...]}, ...]}: the job's tasks by their
-- parent (ptid 0 is the job), children in task id order. Built without recursion, so a
-- deep tree cannot exhaust the stack and a damaged parent link cannot loop.
CREATE OR REPLACE FUNCTION zembreltasktreefile(p_jid bigint) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    parts text[] := ARRAY['{"children": ['];
    prev integer := 0;
    r record;
BEGIN
    PERFORM 1 FROM job WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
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
        SELECT tree.depth, jsonb_build_object(
                   'tid', t.tid, 'title', t.title,
                   'state', CASE WHEN t.haslogs THEN '+' ELSE '-' END
                            || zembrel_state_letter(t.state, false),
                   'cids', to_jsonb(t.cids), 'ants', to_jsonb(t.ants),
                   'ptids', to_jsonb(t.ptids), 'id', t.id, 'service', t.service,
                   'serialsubtasks', t.serialsubtasks, 'resumeblock', t.resumeblock,
                   'progress', t.progress)::text AS data
          FROM tree JOIN task t ON t.jid = p_jid AND t.tid = tree.tid
         ORDER BY tree.path
    LOOP
        IF r.depth <= prev THEN
            parts := parts || repeat(']}', prev - r.depth + 1) || ', '::text;
        END IF;
        parts := parts || ('{"data": ' || r.data || ', "children": [');
        prev := r.depth;
    END LOOP;
    parts := parts || repeat(']}', prev) || ']}'::text;
    RETURN array_to_string(parts, '');
END $$;

-- {"<cid>": <command record>, ...}
CREATE OR REPLACE FUNCTION zembrelcmdlistfile(p_jid bigint) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    result text;
BEGIN
    PERFORM 1 FROM job WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    SELECT COALESCE(jsonb_object_agg(c.cid::text,
               jsonb_strip_nulls(jsonb_build_object(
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
                   'blade', NULLIF(c.blade, '')))), '{}'::jsonb)::text
      INTO result
      FROM command c WHERE c.jid = p_jid;
    RETURN result;
END $$;

-- ---------------------------------------------------------------- job ids and lifecycle

CREATE OR REPLACE FUNCTION zembrelnewjid() RETURNS bigint
LANGUAGE sql SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT nextval('job_jid_seq')
$$;

-- (jid, blame) Retires a job: moved with its tasks, commands and runs into the archive
-- tables when the "archiving" parameter is 1, else removed. A job already archived is
-- left as it is; an unknown one is an error.
CREATE OR REPLACE FUNCTION zembreljobdelete(p_jid bigint, p_blame text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    PERFORM 1 FROM ONLY job WHERE jid = p_jid FOR UPDATE;
    IF NOT FOUND THEN
        PERFORM 1 FROM ONLY job_archive WHERE jid = p_jid;
        IF FOUND THEN
            RAISE NOTICE 'zembreljobdelete: job % already archived', p_jid;
            RETURN;
        END IF;
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    IF COALESCE((SELECT value FROM param WHERE name = 'archiving'), 1) <> 0 THEN
        UPDATE ONLY job SET deletetime = now(), deleteblame = COALESCE(p_blame, '')
         WHERE jid = p_jid;
        INSERT INTO job_archive SELECT * FROM ONLY job WHERE jid = p_jid;
        INSERT INTO task_archive SELECT * FROM ONLY task WHERE jid = p_jid;
        INSERT INTO command_archive SELECT * FROM ONLY command WHERE jid = p_jid;
        INSERT INTO invocation_archive SELECT * FROM ONLY invocation WHERE jid = p_jid;
    END IF;
    DELETE FROM ONLY job WHERE jid = p_jid;
END $$;

-- Brings an archived job back; the live counters are rebuilt by the task trigger.
CREATE OR REPLACE FUNCTION zembreljobundelete(p_jid bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    PERFORM 1 FROM ONLY job WHERE jid = p_jid;
    IF FOUND THEN
        RAISE NOTICE 'zembreljobundelete: job % is not deleted', p_jid;
        RETURN;
    END IF;
    PERFORM 1 FROM ONLY job_archive WHERE jid = p_jid FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no archived job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    INSERT INTO job SELECT * FROM ONLY job_archive WHERE jid = p_jid;
    UPDATE ONLY job SET deletetime = NULL, deleteblame = '', numtasks = 0, numblocked = 0,
                        numready = 0, numactive = 0, numerror = 0, numdone = 0
     WHERE jid = p_jid;
    INSERT INTO task SELECT * FROM ONLY task_archive WHERE jid = p_jid;
    INSERT INTO command SELECT * FROM ONLY command_archive WHERE jid = p_jid;
    INSERT INTO invocation SELECT * FROM ONLY invocation_archive WHERE jid = p_jid;
    DELETE FROM ONLY invocation_archive WHERE jid = p_jid;
    DELETE FROM ONLY command_archive WHERE jid = p_jid;
    DELETE FROM ONLY task_archive WHERE jid = p_jid;
    DELETE FROM ONLY job_archive WHERE jid = p_jid;
END $$;

-- Everything of the job back to the start; the invocation count (iid) stays.
CREATE OR REPLACE FUNCTION zembreljobrestart(p_jid bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    UPDATE ONLY job SET starttime = NULL, stoptime = NULL, elapsedsecs = 0, esttotalsecs = 0
     WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    UPDATE ONLY invocation SET current = false WHERE jid = p_jid AND current;
    UPDATE ONLY command SET state = 'blocked', haslogs = false, checkpointed = false,
                            exitcode = 0, starttime = NULL, stoptime = NULL
     WHERE jid = p_jid;
    UPDATE ONLY task SET state = 'blocked', haslogs = false, progress = 0, readytime = NULL,
                         starttime = NULL, stoptime = NULL
     WHERE jid = p_jid;
END $$;

-- '[[jid, pil, priority], ...]'
CREATE OR REPLACE FUNCTION zembreljobsupdatepilspris(p_list text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    doc jsonb := p_list::jsonb;
BEGIN
    IF jsonb_typeof(doc) <> 'array' THEN
        RAISE EXCEPTION 'pil list is not a JSON list';
    END IF;
    UPDATE ONLY job j
       SET pil = (e ->> 1)::numeric::bigint, priority = (e ->> 2)::double precision
      FROM jsonb_array_elements(doc) AS e
     WHERE jsonb_typeof(e) = 'array' AND jsonb_array_length(e) = 3
       AND jsonb_typeof(e -> 0) = 'number' AND jsonb_typeof(e -> 1) = 'number'
       AND jsonb_typeof(e -> 2) = 'number'
       AND j.jid = (e ->> 0)::numeric::bigint;
END $$;

-- ---------------------------------------------------------------- locks and notes

CREATE OR REPLACE FUNCTION zembreljoblock(p_jid bigint, p_login text, p_note text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    holder text;
BEGIN
    PERFORM 1 FROM ONLY job WHERE jid = p_jid FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no such job: %', p_jid USING ERRCODE = 'no_data_found';
    END IF;
    SELECT lockowner INTO holder FROM joblock WHERE jid = p_jid;
    IF FOUND AND holder <> p_login THEN
        RAISE EXCEPTION 'job % already locked by %', p_jid, holder;
    END IF;
    INSERT INTO joblock (jid, lockowner, locknote) VALUES (p_jid, p_login, COALESCE(p_note, ''))
        ON CONFLICT (jid) DO UPDATE SET locknote = EXCLUDED.locknote, locktime = now();
END $$;

CREATE OR REPLACE FUNCTION zembreljobunlock(p_jid bigint, p_login text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    DELETE FROM joblock WHERE jid = p_jid;
    IF NOT FOUND THEN
        RAISE NOTICE 'zembreljobunlock: job % was not locked', p_jid;
    END IF;
END $$;

-- (note type, author, item type, item id, text) answers the new note's id.
CREATE OR REPLACE FUNCTION zembrelnoteadd(p_notetype text, p_author text, p_itemtype text,
                                          p_itemid text, p_text text) RETURNS bigint
LANGUAGE sql SECURITY DEFINER SET search_path = public, pg_temp AS $$
    INSERT INTO note (notetype, author, itemtype, itemid, notetext)
    VALUES (COALESCE(p_notetype, ''), COALESCE(p_author, ''), COALESCE(p_itemtype, ''),
            COALESCE(p_itemid, ''), COALESCE(p_text, ''))
    RETURNING noteid
$$;

CREATE OR REPLACE FUNCTION zembrelnoteremove(p_noteid bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    DELETE FROM note WHERE noteid = p_noteid;
    IF NOT FOUND THEN
        RAISE NOTICE 'zembrelnoteremove: no note %', p_noteid;
    END IF;
END $$;

-- ---------------------------------------------------------------- blades

-- A JSON list of blade records, each stored as the named blade's current row; records
-- without a name are passed over.
CREATE OR REPLACE FUNCTION zembrelbladesupdate(p_list text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    doc jsonb := p_list::jsonb;
    b jsonb;
BEGIN
    IF jsonb_typeof(doc) <> 'array' THEN
        RAISE EXCEPTION 'blade list is not a JSON list';
    END IF;
    FOR b IN SELECT e FROM jsonb_array_elements(doc) AS e LOOP
        IF jsonb_typeof(b) <> 'object' OR COALESCE(b ->> 'name', '') = '' THEN
            RAISE NOTICE 'zembrelbladesupdate: passed over a record without a name';
            CONTINUE;
        END IF;
        INSERT INTO blade AS o (name, ipaddr, port, numcpu, numslots, udi, loadavg,
                                availmemory, availdisk, profile, status, nimby, version,
                                osname, osversion, gpulabel, starttime, boottime,
                                heartbeattime)
        VALUES (b ->> 'name', COALESCE(b ->> 'ipaddr', ''),
                COALESCE((b ->> 'port')::numeric::integer, 9005),
                COALESCE((b ->> 'numcpu')::numeric::integer, 0),
                COALESCE((b ->> 'numslots')::numeric::integer, 0),
                COALESCE((b ->> 'udi')::double precision, 0),
                COALESCE((b ->> 'loadavg')::double precision, 0),
                COALESCE((b ->> 'availmemory')::double precision, 0),
                COALESCE((b ->> 'availdisk')::double precision, 0),
                COALESCE(b ->> 'profile', ''), COALESCE(b ->> 'status', ''),
                COALESCE(b ->> 'nimby', ''), COALESCE(b ->> 'version', ''),
                COALESCE(b ->> 'osname', ''), COALESCE(b ->> 'osversion', ''),
                COALESCE(b ->> 'gpulabel', ''), zembrel_blade_time(b ->> 'starttime'),
                zembrel_blade_time(b ->> 'boottime'),
                COALESCE(zembrel_blade_time(b ->> 'heartbeattime'), now()))
        ON CONFLICT (name) DO UPDATE SET
            ipaddr = COALESCE(b ->> 'ipaddr', o.ipaddr),
            port = COALESCE((b ->> 'port')::numeric::integer, o.port),
            numcpu = COALESCE((b ->> 'numcpu')::numeric::integer, o.numcpu),
            numslots = COALESCE((b ->> 'numslots')::numeric::integer, o.numslots),
            udi = COALESCE((b ->> 'udi')::double precision, o.udi),
            loadavg = COALESCE((b ->> 'loadavg')::double precision, o.loadavg),
            availmemory = COALESCE((b ->> 'availmemory')::double precision, o.availmemory),
            availdisk = COALESCE((b ->> 'availdisk')::double precision, o.availdisk),
            profile = COALESCE(b ->> 'profile', o.profile),
            status = COALESCE(b ->> 'status', o.status),
            nimby = COALESCE(b ->> 'nimby', o.nimby),
            version = COALESCE(b ->> 'version', o.version),
            osname = COALESCE(b ->> 'osname', o.osname),
            osversion = COALESCE(b ->> 'osversion', o.osversion),
            gpulabel = COALESCE(b ->> 'gpulabel', o.gpulabel),
            starttime = COALESCE(zembrel_blade_time(b ->> 'starttime'), o.starttime),
            boottime = COALESCE(zembrel_blade_time(b ->> 'boottime'), o.boottime),
            heartbeattime = COALESCE(zembrel_blade_time(b ->> 'heartbeattime'), now());
    END LOOP;
END $$;

-- Clears a blade: its row moves to the archive (runs keep pointing at it).
CREATE OR REPLACE FUNCTION zembrelbladeclear(p_name text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    UPDATE ONLY blade SET cleartime = now() WHERE name = p_name;
    IF NOT FOUND THEN
        RAISE NOTICE 'zembrelbladeclear: no blade "%"', p_name;
        RETURN;
    END IF;
    INSERT INTO blade_archive SELECT * FROM ONLY blade WHERE name = p_name;
    DELETE FROM ONLY blade WHERE name = p_name;
END $$;

-- "{}" for a blade not known, else its record with "lp" (port) and "addr" (address).
CREATE OR REPLACE FUNCTION zembreljsonbladeinfo(p_name text) RETURNS text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT COALESCE((SELECT jsonb_build_object(
                         'name', name, 'addr', ipaddr, 'lp', port, 'numcpu', numcpu,
                         'numslots', numslots, 'profile', profile, 'status', status,
                         'nimby', nimby, 'version', version, 'osname', osname,
                         'osversion', osversion, 'gpulabel', gpulabel,
                         'heartbeattime', zembrel_epoch(heartbeattime))::text
                       FROM ONLY blade WHERE name = p_name), '{}')
$$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (2, 'functions') ON CONFLICT (version) DO NOTHING;

RESET ROLE;
