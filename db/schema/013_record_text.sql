-- The loader's task and command records written as text directly, same bytes as before.
--
-- zembrel_task_forest and zembrel_command_dict built every record as a jsonb object (a key
-- sort per record), stripped it, copied it again into the list's aggregate and printed the
-- whole: most of a job's load time went there, on the server, while the engine waited. The
-- records are now concatenated in the order jsonb prints its keys (shorter keys first, then
-- byte order), each value printed as jsonb prints it, and the common values (an empty text,
-- an empty list, a zero) written without a conversion. The task forest is one statement.
--
-- Same arguments and results as in 006 (tests/db/LoaderRecords_test.cpp compares them over
-- varied jobs); zembrel_task_forest and zembrel_command_dict are changed in this file from
-- now on. zembrel_task_record and zembrel_command_record stay as 006 made them.

SET ROLE zembrel_owner;

-- A text as a JSON string.
CREATE OR REPLACE FUNCTION zembrel_json_text(p_text text) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT CASE WHEN p_text OPERATOR(pg_catalog.=) '' THEN '""'
                ELSE pg_catalog.to_json(p_text)::text END
$$;

-- A list or a number as jsonb prints it: to_jsonb goes through the type's own output, so
-- only the values whose text is known (an empty list, a zero) skip it. STABLE, as to_json
-- and to_jsonb are, so that they inline.
CREATE OR REPLACE FUNCTION zembrel_json_list(p_list anyarray) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT CASE WHEN pg_catalog.cardinality(p_list) OPERATOR(pg_catalog.=) 0 THEN '[]'
                ELSE pg_catalog.to_jsonb(p_list)::text END
$$;

-- real, not double precision: a real widened first prints its binary digits.
CREATE OR REPLACE FUNCTION zembrel_json_real(p_value real) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT CASE WHEN p_value OPERATOR(pg_catalog.=) 0 THEN '0'
                ELSE pg_catalog.to_jsonb(p_value)::text END
$$;

-- The epoch of a time, 0 without one, as zembrel_epoch and jsonb print it.
CREATE OR REPLACE FUNCTION zembrel_json_epoch(p_time timestamptz) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT CASE WHEN p_time IS NULL THEN '0'
                ELSE pg_catalog.to_jsonb(public.zembrel_epoch(p_time))::text END
$$;

-- The resumewhile of a command record: ', "resumewhile": <parsed column>' without its null
-- values, or nothing when it is empty, does not parse or is null.
CREATE OR REPLACE FUNCTION zembrel_json_resumewhile(p_text text) RETURNS text
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    parsed jsonb := public.zembrel_json_or(p_text, NULL);
BEGIN
    IF parsed IS NULL OR jsonb_typeof(parsed) = 'null' THEN
        RETURN '';
    END IF;
    RETURN ', "resumewhile": ' || jsonb_strip_nulls(parsed)::text;
END $$;

-- zembrel_task_record(t)::text
CREATE OR REPLACE FUNCTION zembrel_task_text(t task) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT '{"id": ' || zembrel_json_text(t.id)
        || ', "tid": ' || t.tid
        || ', "ants": ' || zembrel_json_list(t.ants)
        || ', "cids": ' || zembrel_json_list(t.cids)
        || ', "ptids": ' || zembrel_json_list(t.ptids)
        || ', "state": "' || CASE WHEN t.haslogs THEN '+' ELSE '-' END
                          || zembrel_state_letter(t.state, false) || '"'
        || ', "title": ' || zembrel_json_text(t.title)
        || ', "service": ' || zembrel_json_text(t.service)
        || ', "progress": ' || t.progress
        || ', "resumeblock": ' || t.resumeblock
        || ', "serialsubtasks": ' || t.serialsubtasks || '}'
$$;

-- zembrel_command_record(c)::text: a null value's key is left out, also inside the parsed
-- resumewhile.
CREATE OR REPLACE FUNCTION zembrel_command_text(c command) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT '{"id": ' || zembrel_json_text(c.id)
        || ', "cid": ' || c.cid
        || ', "iid": ' || c.iid
        || ', "msg": ' || zembrel_json_text(c.msg)
        || ', "tid": ' || c.tid
        || ', "argv": ' || zembrel_json_list(c.argv)
        || ', "tags": ' || zembrel_json_list(c.tags)
        || ', "type": ' || zembrel_json_text(c.type)
        || CASE WHEN c.blade = '' THEN '' ELSE ', "blade": ' || zembrel_json_text(c.blade) END
        || ', "state": "' || zembrel_state_letter(c.state, c.haslogs) || '"'
        || ', "envkey": ' || zembrel_json_list(c.envkey)
        || ', "retryrc": ' || zembrel_json_list(c.retryrc)
        || ', "service": ' || zembrel_json_text(c.service)
        || ', "exitcode": ' || c.exitcode
        || ', "maxHosts": ' || c.maxhosts
        || ', "maxSlots": ' || c.maxslots
        || ', "minHosts": ' || c.minhosts
        || ', "minSlots": ' || c.minslots
        || ', "refersto": ' || zembrel_json_text(c.refersto)
        || ', "stoptime": ' || zembrel_json_epoch(c.stoptime)
        || ', "resumepin": ' || c.resumepin
        || ', "starttime": ' || zembrel_json_epoch(c.starttime)
        || ', "expandfile": ' || zembrel_json_text(c.expandfile)
        || ', "maxrunsecs": ' || zembrel_json_real(c.maxrunsecs)
        || ', "minrunsecs": ' || zembrel_json_real(c.minrunsecs)
        || CASE WHEN c.resumewhile = '' THEN '' ELSE zembrel_json_resumewhile(c.resumewhile) END
        || '}'
$$;

-- The task nodes {"data": <task record>, "children": [...]}, joined with ", ", of the
-- job's top tasks (p_ptid NULL: parent 0 or a parent that does not exist) or of the
-- children of task p_ptid above task p_mintid, with their subtrees; children in task id
-- order. In path order each node closes the nodes it does not descend from, and the last
-- one closes itself and its ancestors. Built without recursion of calls, so a deep tree
-- cannot exhaust the stack, and a damaged parent link cannot loop.
CREATE OR REPLACE FUNCTION zembrel_task_forest(p_jid bigint, p_ptid integer, p_mintid integer)
RETURNS text
LANGUAGE plpgsql STABLE AS $$
BEGIN
    RETURN (
        -- The job's tasks are read once; the walk joins the set it has read.
        WITH RECURSIVE own AS MATERIALIZED (
            SELECT t.tid, t.ptid, zembrel_task_text(t) AS data FROM task t WHERE t.jid = p_jid),
        tree (tid, depth, path) AS (
            SELECT o.tid, 1, ARRAY[o.tid] FROM own o
             WHERE CASE WHEN p_ptid IS NULL
                        THEN o.ptid = 0 OR NOT EXISTS (SELECT 1 FROM own p WHERE p.tid = o.ptid)
                        ELSE o.ptid = p_ptid AND o.tid > p_mintid END
            UNION ALL
            SELECT c.tid, tree.depth + 1, tree.path || c.tid
              FROM tree JOIN own c ON c.ptid = tree.tid
             WHERE c.tid <> ALL (tree.path)),
        node AS (
            SELECT tree.path, tree.depth, o.data,
                   lag(tree.depth) OVER w AS before, lead(tree.depth) OVER w AS after
              FROM tree JOIN own o ON o.tid = tree.tid
            WINDOW w AS (ORDER BY tree.path))
        SELECT COALESCE(string_agg(
                   CASE WHEN depth <= before THEN repeat(']}', before - depth + 1) || ', '
                        ELSE '' END
                   || '{"data": ' || data || ', "children": ['
                   || CASE WHEN after IS NULL THEN repeat(']}', depth) ELSE '' END,
                   '' ORDER BY path), '')
          FROM node);
END $$;

-- {"<cid>": <command record>, ...} of the job's commands above p_mincid, in jsonb's key
-- order. plpgsql, so that a session plans the statement once, not on every call.
CREATE OR REPLACE FUNCTION zembrel_command_dict(p_jid bigint, p_mincid integer) RETURNS text
LANGUAGE plpgsql STABLE AS $$
BEGIN
    RETURN (
        SELECT '{' || COALESCE(string_agg('"' || c.cid || '": ' || zembrel_command_text(c), ', '
                                          ORDER BY length(c.cid::text), c.cid::text COLLATE "C"),
                               '') || '}'
          FROM command c WHERE c.jid = p_jid AND c.cid > p_mincid);
END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (13, 'loader task and command records written as text')
    ON CONFLICT (version) DO NOTHING;

RESET ROLE;
