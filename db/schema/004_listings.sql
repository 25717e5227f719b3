-- The dashboard's job and blade listings, made safe to run a condition text that comes from
-- the dashboard: each listing runs as its caller (the read-only "dashboard" role); it cannot
-- write, whoever calls it (a STABLE function runs its statements read-only, and the
-- transaction is read-only while it runs, which also stops writing functions such as
-- nextval); it runs exactly one SELECT (a cursor holds one statement only, so a condition
-- that ends the statement and starts another fails instead of running); and the dashboard
-- role's statement timeout cuts it off (a timeout set on the function itself would not
-- apply to the statement already running). The columns and the reply text are those of
-- the listings they replace.
--
-- Safe to run again.

-- Role settings need the applying superuser, not the owner role.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = zembrel_role('dashboard')) THEN
        RAISE NOTICE 'role dashboard does not exist yet; its statement timeout is not set';
        RETURN;
    END IF;
    EXECUTE format('ALTER ROLE %I SET statement_timeout = %L', zembrel_role('dashboard'), '60s');
EXCEPTION WHEN insufficient_privilege THEN
    RAISE NOTICE 'role settings left unchanged: %', SQLERRM;
END $$;

SET ROLE zembrel_owner;

-- (condition over the job listing's columns, row limit or NULL, include archived jobs,
-- include metadata). Newest jobs first.
CREATE OR REPLACE FUNCTION zembreljsonjobsforsql(p_cond text, p_trunc integer,
                                                 p_archives boolean, p_metadata boolean)
RETURNS text
LANGUAGE plpgsql STABLE SECURITY INVOKER
SET search_path = public, pg_temp SET transaction_read_only = on AS $$
DECLARE
    cond text := COALESCE(NULLIF(btrim(COALESCE(p_cond, '')), ''), 'true');
    listing refcursor;
    result text;
BEGIN
    OPEN listing NO SCROLL FOR EXECUTE format(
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
        cond, zembrel_list_limit(p_trunc));
    FETCH listing INTO result;
    CLOSE listing;
    RETURN result;
END $$;

-- (condition over the blade listing's columns, row limit or NULL, include cleared blades).
-- The listing adds "owners" (",owner,owner,") and "taskcount" from the running commands.
CREATE OR REPLACE FUNCTION zembreljsonbladesforsql(p_cond text, p_trunc integer,
                                                   p_archives boolean)
RETURNS text
LANGUAGE plpgsql STABLE SECURITY INVOKER
SET search_path = public, pg_temp SET transaction_read_only = on AS $$
DECLARE
    cond text := COALESCE(NULLIF(btrim(COALESCE(p_cond, '')), ''), 'true');
    listing refcursor;
    result text;
BEGIN
    OPEN listing NO SCROLL FOR EXECUTE format(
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
        cond, zembrel_list_limit(p_trunc));
    FETCH listing INTO result;
    CLOSE listing;
    RETURN result;
END $$;

-- Only the dashboard runs the listings (and the helpers they call).
INSERT INTO zembrel_function_grants (rolname, proname) VALUES
    ('dashboard', 'zembreljsonjobsforsql'),
    ('dashboard', 'zembreljsonbladesforsql'),
    ('dashboard', 'zembrel_epoch'),
    ('dashboard', 'zembrel_list_limit')
ON CONFLICT DO NOTHING;

DO $$ BEGIN PERFORM zembrel_apply_grants(); END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (4, 'listings: read-only, one statement, statement timeout')
    ON CONFLICT (version) DO NOTHING;

RESET ROLE;
