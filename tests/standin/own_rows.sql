-- A test that changes rows works on copies of its own: standin_own_rows('<schema>') creates the
-- schema and copies every table of the seed owner into it, rows included. The test then puts
-- the schema first on the search path of its connections (PGOPTIONS), so its statements and the
-- agent's read and change the copies, while the shared tables keep their seed rows for every
-- other test. The view dual has no rows to change and is read from public.
CREATE FUNCTION standin_own_rows(target text) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  t record;
BEGIN
  EXECUTE format('CREATE SCHEMA %I', target);
  FOR t IN SELECT tablename FROM pg_tables
           WHERE schemaname = 'public' AND tableowner = 'velmar_seed' LOOP
    EXECUTE format('CREATE TABLE %I.%I (LIKE public.%I INCLUDING ALL)',
                   target, t.tablename, t.tablename);
    EXECUTE format('INSERT INTO %I.%I SELECT * FROM public.%I', target, t.tablename, t.tablename);
  END LOOP;
END
$$;
