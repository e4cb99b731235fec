-- Compatibility layer of the stand-in database: the functions and operators that let the
-- agent's monitoring SQL, written for the monitored server's dialect, run unchanged on
-- PostgreSQL. Loaded into the public schema of the stand-in database by standin_fixture.py.

-- TO_CHAR(x) with one argument: the value as text, and NULL as the empty text, so that a
-- row built with || keeps its separators when a column is NULL.
CREATE FUNCTION to_char(anyelement) RETURNS text
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT coalesce($1::text, '') $$;

-- NVL(value, default): the default when the value is NULL.
CREATE FUNCTION nvl(anyelement, anyelement) RETURNS anyelement
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT coalesce($1, $2) $$;

-- DECODE(expr, search, result, default) with one search pair. NULL matches NULL. The result
-- type follows the result argument: a text result (such as '-' for a number) makes the whole
-- value text, as the statements feed it to TO_CHAR. PostgreSQL picks the text overloads for
-- quoted literals, since it prefers the string category for arguments of unknown type.
CREATE FUNCTION decode(numeric, numeric, numeric, numeric) RETURNS numeric
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT CASE WHEN $1 IS NOT DISTINCT FROM $2 THEN $3 ELSE $4 END $$;

CREATE FUNCTION decode(numeric, numeric, text, numeric) RETURNS text
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT CASE WHEN $1 IS NOT DISTINCT FROM $2 THEN $3 ELSE $4::text END $$;

CREATE FUNCTION decode(numeric, numeric, text, text) RETURNS text
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT CASE WHEN $1 IS NOT DISTINCT FROM $2 THEN $3 ELSE $4 END $$;

-- SUBSTRB(text, start, length): a substring counted in bytes of the database encoding
-- (start from 1). A character that would cross either end is left out whole.
CREATE FUNCTION substrb(s text, start integer, len integer) RETURNS text
  LANGUAGE plpgsql IMMUTABLE STRICT
  AS $$
DECLARE
  result text := '';
  ch text;
  pos integer := 1;     -- byte position of the current character
  stop integer := start + len;
BEGIN
  IF len <= 0 THEN
    RETURN NULL;
  END IF;
  FOREACH ch IN ARRAY regexp_split_to_array(s, '') LOOP
    EXIT WHEN pos + octet_length(ch) > stop;
    IF pos >= start THEN
      result := result || ch;
    END IF;
    pos := pos + octet_length(ch);
  END LOOP;
  RETURN result;
END
$$;

-- Date arithmetic: a date subtracted from SYSDATE gives the number of days between them,
-- with the fraction of the day, as the monitored server's DATE type does.
CREATE FUNCTION days_between(timestamp, date) RETURNS numeric
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT extract(epoch FROM ($1 - $2::timestamp)) / 86400 $$;

CREATE OPERATOR - (LEFTARG = timestamp, RIGHTARG = date, FUNCTION = days_between);

-- A number plus a text holding a number (TO_CHAR(sysdate, 'sssss') in the database-time
-- statement) is the sum of the two numbers: the implicit conversion of the server's dialect.
CREATE FUNCTION number_plus_text(numeric, text) RETURNS numeric
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT $1 + $2::numeric $$;

CREATE OPERATOR + (LEFTARG = numeric, RIGHTARG = text, FUNCTION = number_plus_text);
