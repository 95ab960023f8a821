-- Test-only controls of the hosted project's database, loaded after schema.sql only into
-- clusters started for tests (never into the one `make run` starts): emptying every table
-- between tests and confirming an address. Callable by the program's role alone.
\set ON_ERROR_STOP on

SET ROLE orvex_auth;
CREATE FUNCTION auth.test_confirm(email text) RETURNS boolean LANGUAGE sql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $$
  WITH done AS (UPDATE auth.users u SET email_confirmed_at = now()
                 WHERE lower(u.email) = lower(btrim(test_confirm.email)) RETURNING 1)
  SELECT count(*) > 0 FROM done
$$;
RESET ROLE;

-- Owned by the superuser: it empties the social tables and storage too.
CREATE FUNCTION auth.test_reset() RETURNS void LANGUAGE sql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $$
  TRUNCATE storage.objects, public.user_follows, public.post_comments, public.post_likes, public.social_posts,
           public.profiles, auth.refresh_tokens, auth.sessions, auth.identities, auth.users
$$;

REVOKE EXECUTE ON FUNCTION auth.test_confirm(text), auth.test_reset() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION auth.test_confirm(text), auth.test_reset() TO orvex_hosted;
