-- Privileges of the engine's session roles. zembrel_owner owns every table and function;
-- each session role may read the tables, run the functions it calls, and update only the
-- job and command columns that attribute edits set. "dashboard" and "wqreader" only read:
-- their transactions are read-only, because their statements carry dashboard and query
-- client texts. The engine's sessions set that when they connect, not a role default: a
-- default would make libpq's target_session_attrs=read-write refuse them on a primary.
--
-- Later schema files add their functions to zembrel_function_grants and call
-- zembrel_apply_grants(). Safe to run again.

-- The login name of a session role: a site may prefix every name ("DBRolePrefix" in
-- db.config), which zembrel-dbctl hands to each file it applies as zembrel.role_prefix.
-- Schema files name the roles by their plain names and go through this.
SET ROLE zembrel_owner;
CREATE OR REPLACE FUNCTION zembrel_role(p_role text) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT coalesce(current_setting('zembrel.role_prefix', true), '') || p_role
$$;
RESET ROLE;

-- Role settings need the applying superuser, not the owner role.
DO $$
DECLARE
    r text;
    login text;
BEGIN
    EXECUTE format('ALTER DATABASE %I SET standard_conforming_strings = on', current_database());
    FOREACH r IN ARRAY ARRAY['bootstrap', 'dispatcher', 'loader', 'archiver', 'blademetrics',
                             'progress', 'annotator', 'dashboard', 'spooler', 'wqreader'] LOOP
        login := zembrel_role(r);
        IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = login) THEN
            RAISE NOTICE 'role % does not exist yet; its privileges are granted when it does',
                login;
            CONTINUE;
        END IF;
        EXECUTE format('ALTER ROLE %I SET standard_conforming_strings = on', login);
        IF r IN ('dashboard', 'wqreader') THEN
            EXECUTE format('ALTER ROLE %I RESET default_transaction_read_only', login);
        END IF;
        -- State records, progress and blade reports commit without waiting for the disk:
        -- an operating system crash or power loss can lose their last fraction of a second
        -- (never part of a transaction, never the database's consistency), which the
        -- engine re-derives at start-up as after its own crash. Job submissions, job ids,
        -- deletions and notes keep waiting for the disk.
        IF r IN ('dispatcher', 'progress', 'blademetrics') THEN
            EXECUTE format('ALTER ROLE %I SET synchronous_commit = off', login);
        END IF;
    END LOOP;
EXCEPTION WHEN insufficient_privilege THEN
    RAISE NOTICE 'role settings left unchanged: %', SQLERRM;
END $$;

REVOKE CREATE ON SCHEMA public FROM PUBLIC;

SET ROLE zembrel_owner;

-- Functions run only by the roles named here.
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA public FROM PUBLIC;
ALTER DEFAULT PRIVILEGES FOR ROLE zembrel_owner REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;

CREATE TABLE IF NOT EXISTS zembrel_function_grants (
    rolname text NOT NULL,
    proname text NOT NULL,
    PRIMARY KEY (rolname, proname)
);

INSERT INTO zembrel_function_grants (rolname, proname) VALUES
    ('bootstrap', 'zembrelnewjid'),
    ('dispatcher', 'zembreltasksretry'),
    ('dispatcher', 'zembreltasksready'),
    ('dispatcher', 'zembreltaskskip'),
    ('dispatcher', 'zembreltasknocommandsdone'),
    ('dispatcher', 'zembreltaskschangestate'),
    ('dispatcher', 'zembrelcommandstart'),
    ('dispatcher', 'zembrelcommandstop'),
    ('dispatcher', 'zembreljobstopped'),
    ('dispatcher', 'zembreljobundelete'),
    ('dispatcher', 'zembreljobrestart'),
    ('dispatcher', 'zembreljoblock'),
    ('dispatcher', 'zembreljobunlock'),
    ('dispatcher', 'zembreljobsupdatepilspris'),
    ('loader', 'zembreljobinfofile'),
    ('loader', 'zembreltasktreefile'),
    ('loader', 'zembrelcmdlistfile'),
    ('archiver', 'zembreljobdelete'),
    ('blademetrics', 'zembrelbladesupdate'),
    ('blademetrics', 'zembrelbladeclear'),
    ('progress', 'zembreltasksupdateprogress'),
    ('progress', 'zembreltaskshaslog'),
    ('progress', 'zembreljobsupdatetotaltime'),
    ('annotator', 'zembrelnoteadd'),
    ('annotator', 'zembrelnoteremove'),
    ('dashboard', 'zembreljsonjobsforsql'),
    ('dashboard', 'zembreljsonbladesforsql'),
    ('dashboard', 'zembreljsonbladeinfo'),
    ('dashboard', 'zembreljobinfofile'),
    ('dashboard', 'zembreltasktreefile'),
    ('dashboard', 'zembrelcmdlistfile'),
    -- the listings run as the dashboard and use these helpers
    ('dashboard', 'zembrel_epoch'),
    ('dashboard', 'zembrel_list_limit')
ON CONFLICT DO NOTHING;

-- Grants every session role what it needs: SELECT on the tables, EXECUTE on its listed
-- functions (those that exist), and the column updates of attribute edits and parameters.
CREATE OR REPLACE FUNCTION zembrel_apply_grants() RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    r text;
    g record;
BEGIN
    FOREACH r IN ARRAY ARRAY['bootstrap', 'dispatcher', 'loader', 'archiver', 'blademetrics',
                             'progress', 'annotator', 'dashboard', 'spooler', 'wqreader'] LOOP
        r := zembrel_role(r);
        IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = r) THEN
            CONTINUE;
        END IF;
        EXECUTE format('GRANT SELECT ON ALL TABLES IN SCHEMA public TO %I', r);
    END LOOP;
    FOR g IN SELECT ro.rolname, p.oid::regprocedure AS fn
               FROM zembrel_function_grants f
               JOIN pg_proc p ON p.proname = f.proname
                             AND p.pronamespace = 'public'::regnamespace
               JOIN pg_roles ro ON ro.rolname = zembrel_role(f.rolname) LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %I', g.fn, g.rolname);
    END LOOP;
    r := zembrel_role('bootstrap');
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = r) THEN
        EXECUTE format('GRANT UPDATE (value) ON param TO %I', r);
    END IF;
    r := zembrel_role('dispatcher');
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = r) THEN
        EXECUTE format('GRANT UPDATE (pausetime, priority, maxactive, aftertime, envkey, tags,'
                       ' crews, projects, afterjids, argv, service, tier, metadata, title)'
                       ' ON job TO %I', r);
        EXECUTE format('GRANT UPDATE (minslots, maxslots, minhosts, maxhosts, minrunsecs,'
                       ' maxrunsecs, envkey, tags, argv, service) ON command TO %I', r);
    END IF;
END $$;
REVOKE EXECUTE ON FUNCTION zembrel_apply_grants() FROM PUBLIC;

DO $$ BEGIN PERFORM zembrel_apply_grants(); END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (3, 'privileges') ON CONFLICT (version) DO NOTHING;

RESET ROLE;
