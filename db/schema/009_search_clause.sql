-- ZembrelSQLForSearchClause: a dashboard user's free-style job query turned into a condition
-- over the job listing's columns, which the list request embeds in its ZembrelJSONJobsForSQL
-- call. The query is user text and its result becomes SQL, so the translator only ever writes
-- what it knows: listing column names from a fixed list, operators from a fixed map, fixed
-- state conditions, and every value through quote_literal. Any other word is refused; the
-- input is never run. The grammar is described in website/help/index.html.
--
-- Safe to run again.

SET ROLE zembrel_owner;

-- (kind, only 'job'; the query; the aliases text {'mine': 'owner=OWNER'}) returns the
-- condition, or raises with a message that names the offending word and its position.
CREATE OR REPLACE FUNCTION zembrelsqlforsearchclause(p_kind text, p_query text,
                                                     p_aliases text)
RETURNS text
LANGUAGE plpgsql STABLE SECURITY INVOKER
SET search_path = public, pg_temp AS $$
DECLARE
    word_chars constant text := '^[A-Za-z0-9_.@:/*%?+-]$';
    q text := COALESCE(p_query, '');
    n integer := length(COALESCE(p_query, ''));
    i integer := 1;
    j integer;
    c text;
    buf text;
    -- tokens: kind 'w' word, 's' quoted text, 'o' operator, '(' or ')'; text; position
    kinds text[] := '{}';
    toks text[] := '{}';
    poss integer[] := '{}';
    nt integer;
    k integer := 1;
    word text;
    depth integer := 0;
    operand boolean := true;
    result text := '';
    ctype text;
    op text;
    val text;
    lit text;
    m text[];
    at integer;
BEGIN
    IF p_kind IS DISTINCT FROM 'job' THEN
        RAISE EXCEPTION 'search clause: kind ''%'' is not supported (only ''job'')', p_kind
            USING ERRCODE = 'invalid_parameter_value';
    END IF;

    WHILE i <= n LOOP
        c := substr(q, i, 1);
        IF c ~ '^[[:space:]]$' THEN
            i := i + 1;
        ELSIF c IN ('(', ')') THEN
            kinds := kinds || c;
            toks := toks || c;
            poss := poss || i;
            i := i + 1;
        ELSIF c IN ('<', '>', '=', '!') THEN
            buf := substr(q, i, 2);
            IF buf NOT IN ('<=', '>=', '<>', '!=') THEN
                IF c = '!' THEN
                    RAISE EXCEPTION 'search clause: unexpected character ''!'' at position %', i
                        USING ERRCODE = 'invalid_parameter_value';
                END IF;
                buf := c;
            END IF;
            kinds := kinds || 'o'::text;
            toks := toks || buf;
            poss := poss || i;
            i := i + length(buf);
        ELSIF c IN ('''', '"') THEN
            -- quoted text: the same quote written twice stands for itself
            j := i + 1;
            buf := '';
            LOOP
                IF j > n THEN
                    RAISE EXCEPTION 'search clause: quoted text at position % has no end', i
                        USING ERRCODE = 'invalid_parameter_value';
                END IF;
                IF substr(q, j, 1) = c THEN
                    EXIT WHEN substr(q, j + 1, 1) IS DISTINCT FROM c;
                    buf := buf || c;
                    j := j + 2;
                ELSE
                    buf := buf || substr(q, j, 1);
                    j := j + 1;
                END IF;
            END LOOP;
            kinds := kinds || 's'::text;
            toks := toks || buf;
            poss := poss || i;
            i := j + 1;
        ELSIF c ~ word_chars OR ascii(c) > 127 THEN
            j := i + 1;
            WHILE j <= n AND (substr(q, j, 1) ~ word_chars OR ascii(substr(q, j, 1)) > 127) LOOP
                j := j + 1;
            END LOOP;
            kinds := kinds || 'w'::text;
            toks := toks || substr(q, i, j - i);
            poss := poss || i;
            i := j;
        ELSE
            RAISE EXCEPTION 'search clause: unexpected character % at position %',
                            quote_literal(c), i
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
    END LOOP;

    nt := COALESCE(array_length(toks, 1), 0);
    IF nt = 0 THEN
        RAISE EXCEPTION 'search clause: empty query' USING ERRCODE = 'invalid_parameter_value';
    END IF;

    -- The output keeps the query's own structure: "not" binds before "and" before "or" in
    -- both, so each token needs only to be valid where it stands.
    WHILE k <= nt LOOP
        IF operand THEN
            word := CASE WHEN kinds[k] = 'w' THEN lower(toks[k]) END;
            IF kinds[k] = '(' THEN
                result := result || '(';
                depth := depth + 1;
                k := k + 1;
            ELSIF word IS NULL OR word IN ('and', 'or') THEN
                RAISE EXCEPTION 'search clause: a condition is missing before % at position %',
                                quote_literal(toks[k]), poss[k]
                    USING ERRCODE = 'invalid_parameter_value';
            ELSIF word = 'not' THEN
                result := result || 'not ';
                k := k + 1;
            ELSIF word IN ('active', 'error', 'done', 'paused', 'waiting') THEN
                result := result || CASE word
                    WHEN 'active' THEN '(numactive!=0)'
                    WHEN 'error' THEN '(numerror!=0)'
                    WHEN 'done' THEN '(numdone=numtasks)'
                    WHEN 'paused' THEN '(pausetime IS NOT NULL)'
                    ELSE '(numblocked>0 or numready>0)' END;
                operand := false;
                k := k + 1;
            ELSIF word = 'mine' THEN
                -- the owner is all text between "owner=" and the final "'}"
                at := strpos(p_aliases, 'owner=');
                IF COALESCE(at, 0) = 0 OR right(p_aliases, 2) <> '''}'
                   OR length(p_aliases) - at - 7 < 0 THEN
                    RAISE EXCEPTION 'search clause: ''mine'' has no owner in the aliases %',
                                    quote_literal(COALESCE(p_aliases, ''))
                        USING ERRCODE = 'invalid_parameter_value';
                END IF;
                result := result || '(owner = '
                          || quote_literal(substr(p_aliases, at + 6, length(p_aliases) - at - 7))
                          || ')';
                operand := false;
                k := k + 1;
            ELSE
                -- t text, i integer, n number, d time, a text array, ai integer array
                ctype := CASE word
                    WHEN 'owner' THEN 't' WHEN 'title' THEN 't' WHEN 'comment' THEN 't'
                    WHEN 'metadata' THEN 't' WHEN 'spoolhost' THEN 't' WHEN 'spooladdr' THEN 't'
                    WHEN 'tier' THEN 't' WHEN 'service' THEN 't' WHEN 'editpolicy' THEN 't'
                    WHEN 'lockowner' THEN 't'
                    WHEN 'jid' THEN 'i' WHEN 'pil' THEN 'i' WHEN 'maxactive' THEN 'i'
                    WHEN 'numtasks' THEN 'i' WHEN 'numblocked' THEN 'i' WHEN 'numready' THEN 'i'
                    WHEN 'numactive' THEN 'i' WHEN 'numerror' THEN 'i' WHEN 'numdone' THEN 'i'
                    WHEN 'priority' THEN 'n' WHEN 'elapsedsecs' THEN 'n'
                    WHEN 'esttotalsecs' THEN 'n'
                    WHEN 'spooltime' THEN 'd' WHEN 'starttime' THEN 'd' WHEN 'stoptime' THEN 'd'
                    WHEN 'pausetime' THEN 'd' WHEN 'aftertime' THEN 'd' WHEN 'deletetime' THEN 'd'
                    WHEN 'envkey' THEN 'a' WHEN 'tags' THEN 'a' WHEN 'projects' THEN 'a'
                    WHEN 'crews' THEN 'a'
                    WHEN 'afterjids' THEN 'ai' END;
                IF ctype IS NULL THEN
                    RAISE EXCEPTION 'search clause: unknown word % at position %',
                                    quote_literal(toks[k]), poss[k]
                        USING ERRCODE = 'invalid_parameter_value';
                END IF;
                IF k + 2 > nt
                   OR NOT (kinds[k + 1] = 'o'
                           OR (kinds[k + 1] = 'w' AND lower(toks[k + 1]) = 'like'))
                   OR kinds[k + 2] NOT IN ('w', 's') THEN
                    RAISE EXCEPTION 'search clause: % at position % needs an operator and a value',
                                    word, poss[k]
                        USING ERRCODE = 'invalid_parameter_value';
                END IF;
                op := CASE WHEN kinds[k + 1] = 'o' THEN toks[k + 1] ELSE 'ILIKE' END;
                val := toks[k + 2];
                lit := quote_literal(val);
                IF (ctype IN ('i', 'n', 'ai') AND op = 'ILIKE')
                   OR (ctype = 'd' AND op NOT IN ('<', '<=', '>', '>='))
                   OR (ctype IN ('a', 'ai') AND op NOT IN ('=', '!=', '<>', 'ILIKE')) THEN
                    RAISE EXCEPTION 'search clause: % does not apply to % (position %)',
                                    CASE WHEN op = 'ILIKE' THEN 'like' ELSE op END, word,
                                    poss[k + 1]
                        USING ERRCODE = 'invalid_parameter_value';
                END IF;
                IF (ctype IN ('i', 'ai') AND val !~ '^[+-]?[0-9]+$')
                   OR (ctype = 'n'
                       AND val !~ '^[+-]?([0-9]+([.][0-9]*)?|[.][0-9]+)([eE][+-]?[0-9]+)?$') THEN
                    RAISE EXCEPTION 'search clause: % is not a number for % (position %)',
                                    lit, word, poss[k + 2]
                        USING ERRCODE = 'invalid_parameter_value';
                END IF;
                -- a number beyond the column's type is refused here rather than when the
                -- listing runs
                BEGIN
                    IF ctype = 'n' THEN
                        PERFORM val::double precision;
                    ELSIF word IN ('jid', 'pil', 'afterjids') THEN
                        PERFORM val::bigint;
                    ELSIF ctype = 'i' THEN
                        PERFORM val::integer;
                    END IF;
                EXCEPTION WHEN numeric_value_out_of_range THEN
                    RAISE EXCEPTION 'search clause: % is out of range for % (position %)',
                                    lit, word, poss[k + 2]
                        USING ERRCODE = 'invalid_parameter_value';
                END;
                IF ctype = 'd' THEN
                    m := regexp_match(lower(val), '^([0-9]+)([smhdw])$');
                    IF m IS NULL THEN
                        RAISE EXCEPTION 'search clause: % is not a duration for % (a count and '
                                        's, m, h, d or w; position %)', lit, word, poss[k + 2]
                            USING ERRCODE = 'invalid_parameter_value';
                    END IF;
                    lit := quote_literal(m[1] || ' ' || CASE m[2]
                        WHEN 's' THEN 'second' WHEN 'm' THEN 'minute' WHEN 'h' THEN 'hour'
                        WHEN 'd' THEN 'day' ELSE 'week' END);
                    -- refused here rather than when the listing runs
                    BEGIN
                        PERFORM now() - lit::interval;
                    EXCEPTION WHEN datetime_field_overflow OR interval_field_overflow
                                   OR numeric_value_out_of_range OR invalid_datetime_format THEN
                        RAISE EXCEPTION 'search clause: duration % for % is out of range',
                                        quote_literal(val), word
                            USING ERRCODE = 'invalid_parameter_value';
                    END;
                END IF;
                result := result || '(' || CASE
                    WHEN ctype = 'd' THEN word || ' ' || op || ' now() - interval ' || lit
                    WHEN ctype IN ('a', 'ai') AND op = '=' THEN lit || ' = ANY(' || word || ')'
                    WHEN ctype IN ('a', 'ai') AND op = 'ILIKE' THEN
                        'true = ANY(SELECT unnest(' || word || ') ILIKE ' || lit || ')'
                    WHEN ctype IN ('a', 'ai') THEN 'not (' || lit || ' = ANY(' || word || '))'
                    ELSE word || ' ' || op || ' ' || lit END || ')';
                operand := false;
                k := k + 3;
            END IF;
        ELSE
            word := CASE WHEN kinds[k] = 'w' THEN lower(toks[k]) END;
            IF kinds[k] = ')' THEN
                IF depth = 0 THEN
                    RAISE EXCEPTION 'search clause: '')'' at position % closes nothing', poss[k]
                        USING ERRCODE = 'invalid_parameter_value';
                END IF;
                result := result || ')';
                depth := depth - 1;
            ELSIF word IN ('and', 'or') THEN
                result := result || ' ' || word || ' ';
                operand := true;
            ELSE
                RAISE EXCEPTION 'search clause: expected and, or or '')'' at position %, not %',
                                poss[k], quote_literal(toks[k])
                    USING ERRCODE = 'invalid_parameter_value';
            END IF;
            k := k + 1;
        END IF;
    END LOOP;

    IF operand THEN
        RAISE EXCEPTION 'search clause: the query ends before its last condition'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF depth > 0 THEN
        RAISE EXCEPTION 'search clause: % parenthesis left open', depth
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    RETURN result;
END $$;

REVOKE EXECUTE ON FUNCTION zembrelsqlforsearchclause(text, text, text) FROM PUBLIC;

INSERT INTO zembrel_function_grants (rolname, proname) VALUES
    ('dashboard', 'zembrelsqlforsearchclause')
ON CONFLICT DO NOTHING;

DO $$ BEGIN PERFORM zembrel_apply_grants(); END $$;

INSERT INTO zembrel_schema_version (version, description)
    VALUES (9, 'free-style search clause translator') ON CONFLICT (version) DO NOTHING;

RESET ROLE;
