-- Attribute edits may set a job's "comment" as they set its "metadata" and "title": the
-- "dispatcher" role may update that column too.
--
-- The session roles exist before any schema file runs (zembrel-dbctl makes them first).
-- Safe to run again.

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = zembrel_role('dispatcher')) THEN
        EXECUTE format('GRANT UPDATE (comment) ON job TO %I', zembrel_role('dispatcher'));
    END IF;
END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (8, 'attribute edits: job comment') ON CONFLICT (version) DO NOTHING;
