-- Attribute edits may set a job's "comment" as they set its "metadata" and "title": the
-- "dispatcher" role may update that column too.
--
-- The session roles exist before any schema file runs (zembrel-dbctl makes them first).
-- Safe to run again.

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dispatcher') THEN
        GRANT UPDATE (comment) ON job TO dispatcher;
    END IF;
END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (8, 'attribute edits: job comment') ON CONFLICT (version) DO NOTHING;
