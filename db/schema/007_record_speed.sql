-- The small helpers of the loader's records, again, without a settings change per call.
--
-- zembrel_state_letter and zembrel_epoch carried a SET clause: PostgreSQL then saves and
-- restores the settings on every call and can no longer inline them into the record
-- queries, which made them most of the cost of a job's command list (three calls per
-- command). What they call is built in (pg_catalog comes first on any path) or named with
-- its schema.
--
-- zembrel_json_or caught a parse error in a plpgsql block, which opens a subtransaction on
-- every call, also for the empty column of almost every command. The empty case is now
-- answered in plain SQL; only a text to parse reaches the catching block.
--
-- Same arguments and results as in 002; these three are changed in this file from now on.

SET ROLE zembrel_owner;

CREATE OR REPLACE FUNCTION zembrel_state_letter(p_state text, p_haslogs boolean) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE p_state WHEN 'active' THEN CASE WHEN p_haslogs THEN 'a' ELSE 'A' END
                        WHEN 'cleaning' THEN CASE WHEN p_haslogs THEN 'c' ELSE 'C' END
                        WHEN 'error' THEN CASE WHEN p_haslogs THEN 'e' ELSE 'E' END
                        WHEN 'done' THEN CASE WHEN p_haslogs THEN 'd' ELSE 'D' END
                        WHEN 'ready' THEN CASE WHEN p_haslogs THEN 'r' ELSE 'R' END
                        ELSE CASE WHEN p_haslogs THEN 'b' ELSE 'B' END END
$$;

-- STABLE, as EXTRACT on a timestamptz is: an IMMUTABLE body around a STABLE call is never
-- inlined.
CREATE OR REPLACE FUNCTION zembrel_epoch(p_time timestamptz) RETURNS double precision
LANGUAGE sql STABLE AS $$
    SELECT COALESCE(EXTRACT(EPOCH FROM p_time)::double precision, 0)
$$;

-- The catching half: a JSON text, or the fallback when it does not parse.
CREATE OR REPLACE FUNCTION zembrel_json_parse_or(p_text text, p_fallback jsonb) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN p_text::jsonb;
EXCEPTION WHEN others THEN
    RETURN p_fallback;
END $$;

-- A JSON text kept in a column, or the fallback when it is empty or does not parse.
CREATE OR REPLACE FUNCTION zembrel_json_or(p_text text, p_fallback jsonb) RETURNS jsonb
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN p_text IS NULL OR p_text OPERATOR(pg_catalog.=) '' THEN p_fallback
                ELSE public.zembrel_json_parse_or(p_text, p_fallback) END
$$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (7, 'loader record helpers without a settings change per call')
    ON CONFLICT (version) DO NOTHING;

RESET ROLE;
