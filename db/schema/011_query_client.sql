-- The query client's two calls, which the engine's "/db" proxy runs on "wqreader" sessions
-- for any logged-in user: ZembrelSelect, the rows of one kind of record, and ZembrelJobDump,
-- the loader's three records of one job. Every argument is user text, so nothing of it is
-- run: kinds, columns and sort keys are looked up in fixed lists, the search goes through
-- ZembrelSQLForSearchClause (which writes only what it knows, every value through
-- quote_literal), and the row count is an integer. Each call runs one statement, read-only
-- (STABLE, a read-only transaction, a cursor that holds one statement), and "wqreader" gets
-- the dashboard's statement timeout.
--
-- Safe to run again.

-- Role settings need the applying superuser, not the owner role.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = zembrel_role('wqreader')) THEN
        RAISE NOTICE 'role wqreader does not exist yet; its statement timeout is not set';
        RETURN;
    END IF;
    -- the same as the dashboard's (004)
    EXECUTE format('ALTER ROLE %I SET statement_timeout = %L', zembrel_role('wqreader'), '60s');
EXCEPTION WHEN insufficient_privilege THEN
    RAISE NOTICE 'role settings left unchanged: %', SQLERRM;
END $$;

SET ROLE zembrel_owner;

-- The columns a kind of record offers, in their default order; NULL for an unknown kind.
-- The job's lock holder comes from joblock, as in the dashboard's job listing.
CREATE OR REPLACE FUNCTION zembrel_select_columns(p_kind text) RETURNS text[]
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE p_kind
        WHEN 'jobs' THEN ARRAY['jid', 'owner', 'title', 'comment', 'metadata', 'spoolhost',
            'spooladdr', 'spoolfile', 'cwd', 'tier', 'editpolicy', 'priority', 'pil',
            'service', 'envkey', 'tags', 'projects', 'crews', 'afterjids', 'argv', 'dirmaps',
            'cids', 'serialsubtasks', 'resumeblock', 'minslots', 'maxslots', 'maxactive',
            'aftertime', 'pausetime', 'spooltime', 'starttime', 'stoptime', 'deletetime',
            'deleteblame', 'elapsedsecs', 'esttotalsecs', 'numtasks', 'numblocked',
            'numready', 'numactive', 'numerror', 'numdone', 'lockowner']
        WHEN 'tasks' THEN ARRAY['jid', 'tid', 'ptid', 'ptids', 'ants', 'cids', 'title', 'id',
            'service', 'serialsubtasks', 'resumeblock', 'state', 'haslogs', 'progress',
            'readytime', 'starttime', 'stoptime']
        WHEN 'commands' THEN ARRAY['jid', 'cid', 'tid', 'iid', 'state', 'haslogs',
            'checkpointed', 'type', 'service', 'tags', 'envkey', 'argv', 'msg', 'expandfile',
            'refersto', 'id', 'retryrc', 'resumewhile', 'resumepin', 'blade', 'minrunsecs',
            'maxrunsecs', 'minslots', 'maxslots', 'minhosts', 'maxhosts', 'exitcode',
            'starttime', 'stoptime']
        WHEN 'invocations' THEN ARRAY['jid', 'cid', 'iid', 'tid', 'bladeid', 'numslots',
            'numhosts', 'limits', 'current', 'starttime', 'stoptime', 'exitcode', 'endstate',
            'checkpointed', 'maxrss', 'maxvsz', 'tuser', 'tsys', 'elapsed', 'maxcpu']
        WHEN 'blades' THEN ARRAY['bladeid', 'name', 'ipaddr', 'port', 'numcpu', 'numslots',
            'udi', 'loadavg', 'availmemory', 'availdisk', 'profile', 'status', 'nimby',
            'version', 'osname', 'osversion', 'gpulabel', 'starttime', 'boottime',
            'heartbeattime', 'cleartime']
        WHEN 'notes' THEN ARRAY['noteid', 'notetype', 'author', 'itemtype', 'itemid',
            'notetext', 'notetime']
    END
$$;

-- (kind: jobs, tasks, commands, invocations, blades or notes; search: a free-style job
-- query, NULL or blank for none; columns: a comma-separated list, NULL or blank for all;
-- sortby: comma-separated columns, each with a leading "-" for descending, NULL or blank for
-- the record's own order; maxrows: NULL for the "maxrecords" parameter) answers a JSON list
-- with one object per row, its members the columns asked for, in that order; times in
-- seconds since the epoch (0 for none). The search selects jobs: tasks, commands,
-- invocations and notes of the matching jobs; blades take no search. Live rows only.
CREATE OR REPLACE FUNCTION zembrelselect(p_kind text, p_search text DEFAULT NULL,
                                         p_columns text DEFAULT NULL,
                                         p_sortby text DEFAULT NULL,
                                         p_maxrows integer DEFAULT NULL)
RETURNS text
LANGUAGE plpgsql STABLE SECURITY INVOKER
SET search_path = public, pg_temp SET transaction_read_only = on AS $$
DECLARE
    time_columns constant text[] := ARRAY['aftertime', 'pausetime', 'spooltime', 'starttime',
        'stoptime', 'deletetime', 'readytime', 'boottime', 'heartbeattime', 'cleartime',
        'notetime'];
    kind text := lower(btrim(COALESCE(p_kind, '')));
    allowed text[] := zembrel_select_columns(kind);
    wanted text[] := '{}';
    picks text[] := '{}';
    sorts text[] := '{}';
    keys text[] := '{}';
    item text;
    col text;
    m text[];
    source text;
    cond text;
    jobs_matching text;
    listing refcursor;
    result text;
BEGIN
    IF allowed IS NULL THEN
        RAISE EXCEPTION 'ZembrelSelect: unknown kind % (jobs, tasks, commands, invocations, '
                        'blades or notes)', quote_literal(COALESCE(p_kind, ''))
            USING ERRCODE = 'invalid_parameter_value';
    END IF;

    IF btrim(COALESCE(p_columns, '')) = '' THEN
        wanted := allowed;
    ELSE
        FOREACH item IN ARRAY regexp_split_to_array(btrim(p_columns), '\s*,\s*') LOOP
            col := lower(item);
            IF NOT col = ANY(allowed) THEN
                RAISE EXCEPTION 'ZembrelSelect: % is not a column of %', quote_literal(item), kind
                    USING ERRCODE = 'invalid_parameter_value';
            END IF;
            IF col = ANY(wanted) THEN
                RAISE EXCEPTION 'ZembrelSelect: column % asked for twice', quote_literal(item)
                    USING ERRCODE = 'invalid_parameter_value';
            END IF;
            wanted := wanted || col;
        END LOOP;
    END IF;
    FOREACH col IN ARRAY wanted LOOP
        picks := picks || CASE WHEN col = ANY(time_columns)
                               THEN format('zembrel_epoch(t.%I) AS %I', col, col)
                               ELSE format('t.%I AS %I', col, col) END;
    END LOOP;

    IF btrim(COALESCE(p_sortby, '')) <> '' THEN
        FOREACH item IN ARRAY regexp_split_to_array(btrim(p_sortby), '\s*,\s*') LOOP
            m := regexp_match(lower(item), '^([+-]?)([a-z_]+)$');
            IF m IS NULL OR NOT m[2] = ANY(allowed) THEN
                RAISE EXCEPTION 'ZembrelSelect: % is not a sort key of %', quote_literal(item),
                                kind
                    USING ERRCODE = 'invalid_parameter_value';
            END IF;
            sorts := sorts || format('%I %s', m[2], CASE WHEN m[1] = '-' THEN 'DESC' ELSE 'ASC' END);
        END LOOP;
    END IF;
    -- the record's own key last, so that equal sort keys keep one order
    keys := CASE kind WHEN 'jobs' THEN ARRAY['jid DESC'] WHEN 'tasks' THEN ARRAY['jid', 'tid']
                      WHEN 'commands' THEN ARRAY['jid', 'cid']
                      WHEN 'invocations' THEN ARRAY['jid', 'cid', 'iid']
                      WHEN 'blades' THEN ARRAY['name'] ELSE ARRAY['noteid'] END;
    sorts := sorts || keys;

    source := CASE kind WHEN 'jobs' THEN 'ONLY job LEFT JOIN joblock USING (jid)'
                        WHEN 'tasks' THEN 'ONLY task x' WHEN 'commands' THEN 'ONLY command x'
                        WHEN 'invocations' THEN 'ONLY invocation x'
                        WHEN 'blades' THEN 'ONLY blade x' ELSE 'note x' END;
    IF btrim(COALESCE(p_search, '')) <> '' THEN
        IF kind = 'blades' THEN
            RAISE EXCEPTION 'ZembrelSelect: blades take no search'
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        cond := zembrelsqlforsearchclause('job', p_search, NULL);
        -- the search's column names are the job listing's, seen innermost in this subquery
        jobs_matching := format('SELECT jid FROM ONLY job LEFT JOIN joblock USING (jid) '
                                'WHERE (%s)', cond);
        source := source || CASE kind
            WHEN 'jobs' THEN format(' WHERE (%s)', cond)
            WHEN 'notes' THEN format(' WHERE x.itemtype = ''job'' AND x.itemid IN '
                                     '(SELECT m.jid::text FROM (%s) m)', jobs_matching)
            ELSE format(' WHERE x.jid IN (%s)', jobs_matching) END;
    END IF;

    OPEN listing NO SCROLL FOR EXECUTE format(
        'SELECT COALESCE(json_agg(to_json(p) ORDER BY t.zembrel_row), ''[]'')::text '
        'FROM (SELECT *, row_number() OVER (ORDER BY %1$s) AS zembrel_row FROM %2$s '
        '      ORDER BY %1$s LIMIT %3$s) t '
        'CROSS JOIN LATERAL (SELECT %4$s) p',
        array_to_string(sorts, ', '), source, zembrel_list_limit(p_maxrows),
        array_to_string(picks, ', '));
    FETCH listing INTO result;
    CLOSE listing;
    RETURN result;
END $$;

-- {"jinfo": <job record>, "tasks": <task tree>, "cmds": <command records>}, the loader's
-- three records of one job (live or archived), read in one snapshot; raises for an unknown
-- job.
CREATE OR REPLACE FUNCTION zembreljobdump(p_jid bigint) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    RETURN '{"jinfo": ' || zembreljobinfofile(p_jid) || ', "tasks": '
           || zembreltasktreefile(p_jid) || ', "cmds": ' || zembrelcmdlistfile(p_jid) || '}';
END $$;

REVOKE EXECUTE ON FUNCTION zembrel_select_columns(text) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION zembrelselect(text, text, text, text, integer) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION zembreljobdump(bigint) FROM PUBLIC;

-- ZembrelSelect runs as its caller, so its callers also run what it calls.
INSERT INTO zembrel_function_grants (rolname, proname) VALUES
    ('dashboard', 'zembrelselect'),
    ('wqreader', 'zembrelselect'),
    ('dashboard', 'zembreljobdump'),
    ('wqreader', 'zembreljobdump'),
    ('dashboard', 'zembrel_select_columns'),
    ('wqreader', 'zembrel_select_columns'),
    ('wqreader', 'zembrelsqlforsearchclause'),
    ('wqreader', 'zembrel_epoch'),
    ('wqreader', 'zembrel_list_limit')
ON CONFLICT DO NOTHING;

DO $$ BEGIN PERFORM zembrel_apply_grants(); END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (11, 'query client: ZembrelSelect and ZembrelJobDump') ON CONFLICT (version) DO NOTHING;

RESET ROLE;
