-- Faster command start and stop records: same arguments, results, notices and row changes
-- as the versions in 002_functions.sql, which these replace.
--
-- Where the time went (EXPLAIN ANALYZE of the inner statements, pg_stat_statements with
-- nested tracking, a profile of the server):
-- - The start's second statement was planned anew on every call: its custom plans (the
--   limits sub-select folded away for an empty limits text) always looked cheaper than the
--   generic one, so the plan cache never settled on a kept plan. The limits list is now a
--   plain expression computed before the statement, and the statement keeps one plan.
-- - The start ran two statements, each with its own executor set-up, snapshot and trigger
--   round; one statement now does the command, the previous and the new run, the task and
--   the job. Only a start on a blade not yet known adds the blade and names it on the new
--   run afterwards (the run is written and named inside the same call).
-- - The stop's look-up of the running invocation could take the blade index
--   (invocation_blade_idx: every running command of the farm, the job and command only as a
--   filter) when the plan was made on a table with few running rows; the plan is kept for
--   the session, so every stop then read as many index entries as commands were running.
--   The condition is now written so that no partial index matches it and the primary key
--   (jid, cid, iid) finds the command's runs.
--
-- A later change of these two functions belongs here, not in 002: zembrel-dbctl runs again
-- only a file whose text changed, so an edited 002 would bring its own versions back.
--
-- Safe to run again (CREATE OR REPLACE only).

SET ROLE zembrel_owner;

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
    lim text[] := CASE WHEN COALESCE(p_limits, '') = '' THEN '{}'::text[]
                       ELSE array_remove(regexp_split_to_array(p_limits, '\s*,\s*'), '') END;
BEGIN
    -- One statement: the sub-statements see the rows as they were before it, so the
    -- previous run loses "current" and the new one (not yet visible) keeps it. Nothing but
    -- the command changes unless the command is live (c has its row).
    WITH c AS (
        UPDATE ONLY command
           SET iid = iid + 1, state = 'active', starttime = p_time, stoptime = NULL,
               exitcode = 0, checkpointed = false
         WHERE jid = p_jid AND cid = p_cid
        RETURNING iid),
    b AS (
        SELECT c.iid, (SELECT bl.bladeid FROM ONLY blade bl
                        WHERE p_blade <> '' AND bl.name = p_blade) AS bladeid
          FROM c),
    prev AS (
        UPDATE ONLY invocation SET current = false
         WHERE jid = p_jid AND cid = p_cid AND current AND EXISTS (SELECT 1 FROM c)),
    run AS (
        INSERT INTO invocation (jid, cid, iid, tid, bladeid, numslots, numhosts, limits,
                                current, starttime)
        SELECT p_jid, p_cid, b.iid, p_tid, b.bladeid, GREATEST(COALESCE(p_slots, 1), 1),
               GREATEST(COALESCE(p_hosts, 1), 1), lim, true, p_time
          FROM b),
    tsk AS (
        UPDATE ONLY task
           SET state = 'active', starttime = COALESCE(starttime, p_time)
         WHERE p_tid > 0 AND jid = p_jid AND tid = p_tid AND state <> 'active'
           AND EXISTS (SELECT 1 FROM c)),
    jb AS (
        UPDATE ONLY job SET starttime = COALESCE(starttime, p_time), stoptime = NULL
         WHERE jid = p_jid AND (starttime IS NULL OR stoptime IS NOT NULL)
           AND EXISTS (SELECT 1 FROM c))
    SELECT b.iid, b.bladeid INTO n, bid FROM b;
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
        UPDATE ONLY invocation SET bladeid = bid WHERE jid = p_jid AND cid = p_cid AND iid = n;
    END IF;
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
    -- The run's test is wrapped in COALESCE so that it implies neither partial index on
    -- running invocations: the look-up goes by the primary key's (jid, cid).
    WITH rq AS MATERIALIZED (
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
         WHERE jid = p_jid AND cid = p_cid AND COALESCE(current AND stoptime IS NULL, false)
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

-- The grants name functions, not versions: replacing them kept them; apply them anyway, as
-- every file that touches functions does.
DO $$ BEGIN PERFORM zembrel_apply_grants(); END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (5, 'command start and stop: one statement each, kept plans, key look-ups')
    ON CONFLICT (version) DO NOTHING;

RESET ROLE;
