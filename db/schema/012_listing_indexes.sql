-- Indexes for the dashboard's job listing (ZembrelJSONJobsForSQL): newest jobs first, at most
-- a page of rows, under a filter's condition.
--
-- Safe to run again.

SET ROLE zembrel_owner;

-- "My Jobs" and free-style queries with "mine" list one owner's jobs newest first. Without
-- this the listing walks the job id index backwards through every other owner's jobs, the
-- whole table for a login with few or no jobs.
CREATE INDEX IF NOT EXISTS job_owner_idx ON job (owner, jid);

INSERT INTO zembrel_schema_version (version, description)
    VALUES (12, 'job listing indexes') ON CONFLICT (version) DO NOTHING;

RESET ROLE;
