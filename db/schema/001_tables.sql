-- Tables of the zembrel job queue: jobs, tasks, commands and their runs (invocations),
-- blades, notes, job locks and the engine's parameters, each live table with an archive
-- child so that "FROM ONLY <table>" sees the live rows and "FROM <table>" sees both.
--
-- Safe to run again: every object is made only when missing, nothing is dropped.

-- One role owns every table and function; the session roles only get what 003 grants.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'zembrel_owner') THEN
        CREATE ROLE zembrel_owner NOLOGIN;
    END IF;
END $$;
GRANT USAGE, CREATE ON SCHEMA public TO zembrel_owner;
SET ROLE zembrel_owner;

CREATE TABLE IF NOT EXISTS zembrel_schema_version (
    version     integer PRIMARY KEY,
    description text NOT NULL,
    applied     timestamptz NOT NULL DEFAULT now()
);

-- Engine parameters written at start-up and after each settings reload.
CREATE TABLE IF NOT EXISTS param (
    name  text PRIMARY KEY,
    value integer NOT NULL
);
INSERT INTO param (name, value) VALUES ('maxrecords', 5000), ('archiving', 1)
    ON CONFLICT (name) DO NOTHING;

-- Job ids are handed out before the job's row exists (the spooler names its file by it).
CREATE SEQUENCE IF NOT EXISTS job_jid_seq AS bigint START 1;

-- Task counters (numtasks ... numdone) count the tasks of the job (the job itself, task 0,
-- is not counted); the task table's trigger keeps them exact.
CREATE TABLE IF NOT EXISTS job (
    jid          bigint PRIMARY KEY,
    owner        text NOT NULL DEFAULT '',
    title        text NOT NULL DEFAULT '',
    comment      text NOT NULL DEFAULT '',
    metadata     text NOT NULL DEFAULT '',
    spoolhost    text NOT NULL DEFAULT '',
    spooladdr    text NOT NULL DEFAULT '',
    spoolfile    text NOT NULL DEFAULT '',
    cwd          text NOT NULL DEFAULT '',
    tier         text NOT NULL DEFAULT '',
    editpolicy   text NOT NULL DEFAULT '',
    priority     double precision NOT NULL DEFAULT 1,
    pil          bigint,
    service      text NOT NULL DEFAULT '',
    envkey       text[] NOT NULL DEFAULT '{}',
    tags         text[] NOT NULL DEFAULT '{}',
    projects     text[] NOT NULL DEFAULT '{}',
    crews        text[] NOT NULL DEFAULT '{}',
    afterjids    bigint[] NOT NULL DEFAULT '{}',
    argv         text[] NOT NULL DEFAULT '{}',
    dirmaps      text NOT NULL DEFAULT '[]',
    cids         integer[] NOT NULL DEFAULT '{}',
    serialsubtasks smallint NOT NULL DEFAULT 0,
    resumeblock  smallint NOT NULL DEFAULT 0,
    minslots     integer NOT NULL DEFAULT 0,
    maxslots     integer NOT NULL DEFAULT 0,
    maxactive    integer,
    aftertime    timestamptz,
    pausetime    timestamptz,
    spooltime    timestamptz NOT NULL DEFAULT now(),
    starttime    timestamptz,
    stoptime     timestamptz,
    deletetime   timestamptz,
    deleteblame  text NOT NULL DEFAULT '',
    elapsedsecs  double precision NOT NULL DEFAULT 0,
    esttotalsecs double precision NOT NULL DEFAULT 0,
    numtasks     integer NOT NULL DEFAULT 0 CHECK (numtasks >= 0),
    numblocked   integer NOT NULL DEFAULT 0 CHECK (numblocked >= 0),
    numready     integer NOT NULL DEFAULT 0 CHECK (numready >= 0),
    numactive    integer NOT NULL DEFAULT 0 CHECK (numactive >= 0),
    numerror     integer NOT NULL DEFAULT 0 CHECK (numerror >= 0),
    numdone      integer NOT NULL DEFAULT 0 CHECK (numdone >= 0)
);
CREATE TABLE IF NOT EXISTS job_archive () INHERITS (job);
CREATE INDEX IF NOT EXISTS job_unfinished_idx ON job (jid)
    WHERE deletetime IS NULL AND (numactive > 0 OR numready > 0);
CREATE UNIQUE INDEX IF NOT EXISTS job_archive_jid_idx ON job_archive (jid);

-- The holder of a job's edit lock (the job row has no lock column).
CREATE TABLE IF NOT EXISTS joblock (
    jid       bigint PRIMARY KEY REFERENCES job (jid) ON DELETE CASCADE,
    lockowner text NOT NULL,
    locknote  text NOT NULL DEFAULT '',
    locktime  timestamptz NOT NULL DEFAULT now()
);

-- Task states are the engine's database state names.
CREATE TABLE IF NOT EXISTS task (
    jid            bigint NOT NULL REFERENCES job (jid) ON DELETE CASCADE,
    tid            integer NOT NULL CHECK (tid > 0),
    ptid           integer NOT NULL DEFAULT 0,
    ptids          integer[] NOT NULL DEFAULT '{}',
    ants           integer[] NOT NULL DEFAULT '{}',
    cids           integer[] NOT NULL DEFAULT '{}',
    title          text NOT NULL DEFAULT '',
    id             text NOT NULL DEFAULT '',
    service        text NOT NULL DEFAULT '',
    serialsubtasks smallint NOT NULL DEFAULT 0,
    resumeblock    smallint NOT NULL DEFAULT 0,
    state          text NOT NULL DEFAULT 'blocked'
                   CHECK (state IN ('blocked', 'ready', 'active', 'cleaning', 'error', 'done')),
    haslogs        boolean NOT NULL DEFAULT false,
    progress       smallint NOT NULL DEFAULT 0,
    readytime      timestamptz,
    starttime      timestamptz,
    stoptime       timestamptz,
    PRIMARY KEY (jid, tid)
);
CREATE TABLE IF NOT EXISTS task_archive () INHERITS (task);
CREATE INDEX IF NOT EXISTS task_parent_idx ON task (jid, ptid);
CREATE INDEX IF NOT EXISTS task_archive_idx ON task_archive (jid, tid);

-- iid counts the command's starts; it is never reset (the engine's revision comes from it).
CREATE TABLE IF NOT EXISTS command (
    jid          bigint NOT NULL REFERENCES job (jid) ON DELETE CASCADE,
    cid          integer NOT NULL CHECK (cid > 0),
    tid          integer NOT NULL DEFAULT 0,
    iid          integer NOT NULL DEFAULT 0,
    state        text NOT NULL DEFAULT 'blocked'
                 CHECK (state IN ('blocked', 'ready', 'active', 'cleaning', 'error', 'done')),
    haslogs      boolean NOT NULL DEFAULT false,
    checkpointed boolean NOT NULL DEFAULT false,
    type         text NOT NULL DEFAULT '',
    service      text NOT NULL DEFAULT '',
    tags         text[] NOT NULL DEFAULT '{}',
    envkey       text[] NOT NULL DEFAULT '{}',
    argv         text[] NOT NULL DEFAULT '{}',
    msg          text NOT NULL DEFAULT '',
    expandfile   text NOT NULL DEFAULT '',
    refersto     text NOT NULL DEFAULT '',
    id           text NOT NULL DEFAULT '',
    retryrc      integer[] NOT NULL DEFAULT '{}',
    resumewhile  text NOT NULL DEFAULT '',
    resumepin    integer NOT NULL DEFAULT 0,
    blade        text NOT NULL DEFAULT '',
    minrunsecs   real NOT NULL DEFAULT 0,
    maxrunsecs   real NOT NULL DEFAULT 0,
    minslots     integer NOT NULL DEFAULT 0,
    maxslots     integer NOT NULL DEFAULT 0,
    minhosts     integer NOT NULL DEFAULT 0,
    maxhosts     integer NOT NULL DEFAULT 0,
    exitcode     integer NOT NULL DEFAULT 0,
    starttime    timestamptz,
    stoptime     timestamptz,
    PRIMARY KEY (jid, cid)
);
CREATE TABLE IF NOT EXISTS command_archive () INHERITS (command);
CREATE INDEX IF NOT EXISTS command_archive_idx ON command_archive (jid, cid);
-- A task's commands (skip, retry).
CREATE INDEX IF NOT EXISTS command_task_idx ON command (jid, tid);
-- Task and command rows change state many times: room on their pages lets an update stay
-- on the page without new index entries.
ALTER TABLE task SET (fillfactor = 80);
ALTER TABLE command SET (fillfactor = 80);

-- Blades: one row per blade name. No command columns here: the prior-active look-up joins
-- invocation and blade with unqualified command column names.
CREATE SEQUENCE IF NOT EXISTS blade_bladeid_seq AS integer START 1;
CREATE TABLE IF NOT EXISTS blade (
    bladeid       integer PRIMARY KEY DEFAULT nextval('blade_bladeid_seq'),
    name          text NOT NULL,
    ipaddr        text NOT NULL DEFAULT '',
    port          integer NOT NULL DEFAULT 9005,
    numcpu        integer NOT NULL DEFAULT 0,
    numslots      integer NOT NULL DEFAULT 0,
    udi           double precision NOT NULL DEFAULT 0,
    loadavg       double precision NOT NULL DEFAULT 0,
    availmemory   double precision NOT NULL DEFAULT 0,
    availdisk     double precision NOT NULL DEFAULT 0,
    profile       text NOT NULL DEFAULT '',
    status        text NOT NULL DEFAULT '',
    nimby         text NOT NULL DEFAULT '',
    version       text NOT NULL DEFAULT '',
    osname        text NOT NULL DEFAULT '',
    osversion     text NOT NULL DEFAULT '',
    gpulabel      text NOT NULL DEFAULT '',
    starttime     timestamptz,
    boottime      timestamptz,
    heartbeattime timestamptz,
    cleartime     timestamptz
);
ALTER SEQUENCE blade_bladeid_seq OWNED BY blade.bladeid;
CREATE TABLE IF NOT EXISTS blade_archive () INHERITS (blade);
CREATE UNIQUE INDEX IF NOT EXISTS blade_name_idx ON blade (name);

-- One row per start of a command; "current" marks the command's latest start.
CREATE TABLE IF NOT EXISTS invocation (
    jid          bigint NOT NULL,
    cid          integer NOT NULL,
    iid          integer NOT NULL,
    tid          integer NOT NULL DEFAULT 0,
    bladeid      integer,
    numslots     integer NOT NULL DEFAULT 1,
    numhosts     integer NOT NULL DEFAULT 1,
    limits       text[] NOT NULL DEFAULT '{}',
    current      boolean NOT NULL DEFAULT true,
    starttime    timestamptz NOT NULL,
    stoptime     timestamptz,
    exitcode     integer,
    endstate     text,
    checkpointed boolean NOT NULL DEFAULT false,
    maxrss       double precision NOT NULL DEFAULT 0,
    maxvsz       double precision NOT NULL DEFAULT 0,
    tuser        double precision NOT NULL DEFAULT 0,
    tsys         double precision NOT NULL DEFAULT 0,
    elapsed      double precision NOT NULL DEFAULT 0,
    maxcpu       double precision NOT NULL DEFAULT 0,
    PRIMARY KEY (jid, cid, iid),
    FOREIGN KEY (jid, cid) REFERENCES command (jid, cid) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS invocation_archive () INHERITS (invocation);
CREATE INDEX IF NOT EXISTS invocation_current_idx ON invocation (jid, cid)
    WHERE current AND stoptime IS NULL;
CREATE INDEX IF NOT EXISTS invocation_blade_idx ON invocation (bladeid)
    WHERE current AND stoptime IS NULL;
CREATE INDEX IF NOT EXISTS invocation_archive_idx ON invocation_archive (jid, cid);

-- Notes on jobs, blades and other items; the engine's own job actions are notes too.
CREATE TABLE IF NOT EXISTS note (
    noteid   bigserial PRIMARY KEY,
    notetype text NOT NULL DEFAULT '',
    author   text NOT NULL DEFAULT '',
    itemtype text NOT NULL DEFAULT '',
    itemid   text NOT NULL DEFAULT '',
    notetext text NOT NULL DEFAULT '',
    notetime timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS note_item_idx ON note (itemtype, itemid);

-- Exact task counters of the live job row: every change of a live task's state moves them.
-- Counted once per statement from its transition rows, so that a bulk insert, delete or
-- state change of many tasks updates each job row once, not once per task (the same row
-- updated thousands of times in one transaction leaves a chain of dead versions that
-- every later update has to walk).
-- Its plan is kept from the first call, maybe on an empty job table: by key, always.
CREATE OR REPLACE FUNCTION zembrel_count_task_rows() RETURNS trigger
LANGUAGE plpgsql SET enable_seqscan = off AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        UPDATE ONLY job j
           SET numtasks = j.numtasks + d.n, numblocked = j.numblocked + d.b,
               numready = j.numready + d.r, numactive = j.numactive + d.a,
               numerror = j.numerror + d.e, numdone = j.numdone + d.d
          FROM (SELECT jid, count(*)::integer AS n,
                       count(*) FILTER (WHERE state = 'blocked')::integer AS b,
                       count(*) FILTER (WHERE state = 'ready')::integer AS r,
                       count(*) FILTER (WHERE state IN ('active', 'cleaning'))::integer AS a,
                       count(*) FILTER (WHERE state = 'error')::integer AS e,
                       count(*) FILTER (WHERE state NOT IN ('blocked', 'ready', 'active',
                                                            'cleaning', 'error'))::integer AS d
                  FROM zembrel_new_tasks GROUP BY jid) d
         WHERE j.jid = d.jid;
    ELSIF TG_OP = 'DELETE' THEN
        UPDATE ONLY job j
           SET numtasks = j.numtasks - d.n, numblocked = j.numblocked - d.b,
               numready = j.numready - d.r, numactive = j.numactive - d.a,
               numerror = j.numerror - d.e, numdone = j.numdone - d.d
          FROM (SELECT jid, count(*)::integer AS n,
                       count(*) FILTER (WHERE state = 'blocked')::integer AS b,
                       count(*) FILTER (WHERE state = 'ready')::integer AS r,
                       count(*) FILTER (WHERE state IN ('active', 'cleaning'))::integer AS a,
                       count(*) FILTER (WHERE state = 'error')::integer AS e,
                       count(*) FILTER (WHERE state NOT IN ('blocked', 'ready', 'active',
                                                            'cleaning', 'error'))::integer AS d
                  FROM zembrel_old_tasks GROUP BY jid) d
         WHERE j.jid = d.jid;
    ELSE
        -- Rows whose state did not change cancel out and leave the job row alone.
        UPDATE ONLY job j
           SET numtasks = j.numtasks + d.n, numblocked = j.numblocked + d.b,
               numready = j.numready + d.r, numactive = j.numactive + d.a,
               numerror = j.numerror + d.e, numdone = j.numdone + d.d
          FROM (SELECT jid, sum(w)::integer AS n,
                       COALESCE(sum(w) FILTER (WHERE state = 'blocked'), 0)::integer AS b,
                       COALESCE(sum(w) FILTER (WHERE state = 'ready'), 0)::integer AS r,
                       COALESCE(sum(w) FILTER (WHERE state IN ('active', 'cleaning')), 0)::integer AS a,
                       COALESCE(sum(w) FILTER (WHERE state = 'error'), 0)::integer AS e,
                       COALESCE(sum(w) FILTER (WHERE state NOT IN ('blocked', 'ready',
                                'active', 'cleaning', 'error')), 0)::integer AS d
                  FROM (SELECT o.jid, o.state, -1 AS w FROM zembrel_old_tasks o
                        UNION ALL
                        SELECT n.jid, n.state, 1 FROM zembrel_new_tasks n) x
                 GROUP BY jid) d
         WHERE j.jid = d.jid
           AND (d.n <> 0 OR d.b <> 0 OR d.r <> 0 OR d.a <> 0 OR d.e <> 0 OR d.d <> 0);
    END IF;
    RETURN NULL;
END $$;

-- An UPDATE trigger with transition rows takes no column list: it sees every update of a
-- task and counts only the state changes.
CREATE OR REPLACE TRIGGER task_counts AFTER UPDATE ON task
    REFERENCING OLD TABLE AS zembrel_old_tasks NEW TABLE AS zembrel_new_tasks
    FOR EACH STATEMENT EXECUTE FUNCTION zembrel_count_task_rows();
CREATE OR REPLACE TRIGGER task_counts_insert AFTER INSERT ON task
    REFERENCING NEW TABLE AS zembrel_new_tasks
    FOR EACH STATEMENT EXECUTE FUNCTION zembrel_count_task_rows();
CREATE OR REPLACE TRIGGER task_counts_delete AFTER DELETE ON task
    REFERENCING OLD TABLE AS zembrel_old_tasks
    FOR EACH STATEMENT EXECUTE FUNCTION zembrel_count_task_rows();

INSERT INTO zembrel_schema_version (version, description)
    VALUES (1, 'tables') ON CONFLICT (version) DO NOTHING;

RESET ROLE;
