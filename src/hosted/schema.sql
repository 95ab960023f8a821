-- The hosted project's database: accounts, the social tables and the storage index.
--
-- Run once by the cluster's superuser on a fresh database (psql, with the variable
-- layer_password set). Access is enforced here, not by the program in front:
--   * orvex_hosted, the role the program logs in as, owns nothing and is no superuser.
--     It may only call the account functions below (SECURITY DEFINER, owned by
--     orvex_auth) and switch, inside a transaction, to anon or authenticated.
--   * Per request the program runs SET LOCAL ROLE and sets request.user_id in one
--     transaction; the row-level policies read the caller back through auth.uid().
--   * Everyone reads the social tables and the public bucket; a row is written only by
--     the user it names, an object only under "<user id>/".
\set ON_ERROR_STOP on

CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA public;

CREATE ROLE anon NOLOGIN;
CREATE ROLE authenticated NOLOGIN;
CREATE ROLE orvex_auth NOLOGIN;
CREATE ROLE orvex_hosted LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD :'layer_password';
GRANT anon, authenticated TO orvex_hosted;

REVOKE ALL ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO anon, authenticated, orvex_auth;
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA public FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.digest(text, text), public.gen_random_bytes(integer), public.crypt(text, text),
  public.gen_salt(text, integer) TO orvex_auth;

-- ---------------------------------------------------------------------------------------
-- Accounts
-- ---------------------------------------------------------------------------------------
CREATE SCHEMA auth AUTHORIZATION orvex_auth;
GRANT USAGE ON SCHEMA auth TO anon, authenticated, orvex_hosted;
SET ROLE orvex_auth;

CREATE TABLE auth.users (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  email text NOT NULL CHECK (email = btrim(email) AND email <> ''),
  encrypted_password text,
  email_confirmed_at timestamptz,
  provider text NOT NULL DEFAULT 'email',
  raw_user_meta_data jsonb NOT NULL DEFAULT '{}' CHECK (jsonb_typeof(raw_user_meta_data) = 'object'),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX users_email_key ON auth.users (lower(email));

CREATE TABLE auth.identities (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL REFERENCES auth.users (id) ON DELETE CASCADE,
  provider text NOT NULL,
  provider_id text NOT NULL,
  identity_data jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (provider, provider_id)
);

-- Only hashes of tokens are kept.
CREATE TABLE auth.sessions (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL REFERENCES auth.users (id) ON DELETE CASCADE,
  access_hash bytea NOT NULL UNIQUE,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE auth.refresh_tokens (
  token_hash bytea PRIMARY KEY,
  session_id uuid NOT NULL REFERENCES auth.sessions (id) ON DELETE CASCADE,
  used_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);

-- The caller of the running transaction, as the program set it (null: anonymous).
CREATE FUNCTION auth.uid() RETURNS uuid LANGUAGE sql STABLE AS $$
  SELECT nullif(current_setting('request.user_id', true), '')::uuid
$$;

CREATE FUNCTION auth.token_hash(token text) RETURNS bytea LANGUAGE sql IMMUTABLE
  SET search_path = pg_catalog, pg_temp AS $$
  SELECT public.digest(token, 'sha256')
$$;

CREATE FUNCTION auth.new_token() RETURNS text LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp AS $$
  SELECT rtrim(translate(encode(public.gen_random_bytes(32), 'base64'), '+/', '-_'), '=')
$$;

CREATE FUNCTION auth.user_json(u auth.users) RETURNS jsonb LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp AS $$
  SELECT jsonb_build_object(
    'id', u.id, 'aud', 'authenticated', 'role', 'authenticated', 'email', u.email,
    'email_confirmed_at', u.email_confirmed_at, 'confirmed_at', u.email_confirmed_at,
    'app_metadata', jsonb_build_object('provider', u.provider, 'providers',
        coalesce((SELECT jsonb_agg(DISTINCT i.provider) FROM auth.identities i WHERE i.user_id = u.id),
                 jsonb_build_array(u.provider))),
    'user_metadata', u.raw_user_meta_data,
    'created_at', u.created_at, 'updated_at', u.updated_at)
$$;

-- A new session of `user_id`: an access token living `lifetime` seconds and a refresh token.
CREATE FUNCTION auth.start_session(user_id uuid, lifetime integer) RETURNS jsonb LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  access text := auth.new_token();
  refresh text := auth.new_token();
  session_id uuid;
  expires timestamptz := clock_timestamp() + make_interval(secs => lifetime);
  u auth.users;
BEGIN
  INSERT INTO auth.sessions (user_id, access_hash, expires_at)
    VALUES (start_session.user_id, auth.token_hash(access), expires) RETURNING id INTO session_id;
  INSERT INTO auth.refresh_tokens (token_hash, session_id) VALUES (auth.token_hash(refresh), session_id);
  SELECT * INTO u FROM auth.users WHERE id = start_session.user_id;
  RETURN jsonb_build_object('access_token', access, 'token_type', 'bearer', 'expires_in', lifetime,
    'expires_at', floor(extract(epoch FROM expires))::bigint, 'refresh_token', refresh, 'user', auth.user_json(u));
END
$$;

-- The user whose access token this is, while it lives; null otherwise.
CREATE FUNCTION auth.user_for_token(token text) RETURNS uuid LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $$
  SELECT s.user_id FROM auth.sessions s
   WHERE s.access_hash = auth.token_hash(token) AND s.expires_at > clock_timestamp()
$$;

CREATE FUNCTION auth.user_of_token(token text) RETURNS jsonb LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $$
  SELECT auth.user_json(u) FROM auth.users u WHERE u.id = auth.user_for_token(token)
$$;

-- Sign-up with e-mail and password. Answers the session, or the user record alone when
-- the address must be confirmed first. A taken address raises 23505 (users_email_key).
CREATE FUNCTION auth.sign_up(email text, password text, data jsonb, confirm boolean, lifetime integer)
  RETURNS jsonb LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  u auth.users;
BEGIN
  INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data)
    VALUES (lower(btrim(email)), public.crypt(password, public.gen_salt('bf', 10)),
            CASE WHEN confirm THEN NULL ELSE now() END,
            coalesce(data, '{}') || jsonb_build_object('email', lower(btrim(email))))
    RETURNING * INTO u;
  INSERT INTO auth.identities (user_id, provider, provider_id, identity_data)
    VALUES (u.id, 'email', u.id::text, jsonb_build_object('sub', u.id, 'email', u.email));
  IF confirm THEN
    RETURN auth.user_json(u);
  END IF;
  RETURN auth.start_session(u.id, lifetime);
END
$$;

-- Password grant: the session, null for wrong credentials; raises P0001
-- "email_not_confirmed" for an address still to be confirmed.
CREATE FUNCTION auth.password_grant(email text, password text, lifetime integer)
  RETURNS jsonb LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  u auth.users;
BEGIN
  SELECT * INTO u FROM auth.users WHERE lower(users.email) = lower(btrim(password_grant.email));
  IF NOT FOUND OR u.encrypted_password IS NULL THEN
    -- The same hashing as for a wrong password, against a hash nobody's password has, so
    -- that an unknown address answers no sooner than a known one.
    PERFORM public.crypt(password, '$2a$10$orvexDummySaltForAbsnt');
    RETURN NULL;
  END IF;
  IF public.crypt(password, u.encrypted_password) <> u.encrypted_password THEN
    RETURN NULL;
  END IF;
  IF u.email_confirmed_at IS NULL THEN
    RAISE EXCEPTION 'email_not_confirmed';
  END IF;
  RETURN auth.start_session(u.id, lifetime);
END
$$;

-- Refresh grant: a refresh token is good once. Its session gets a new access token (the
-- old one ends) and a new refresh token. Null for an unknown or used token; a used one
-- that comes back was copied, so the session it belonged to ends (with every token of it).
CREATE FUNCTION auth.refresh_grant(token text, lifetime integer)
  RETURNS jsonb LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  sid uuid;
  uid uuid;
  access text := auth.new_token();
  refresh text := auth.new_token();
  expires timestamptz := clock_timestamp() + make_interval(secs => lifetime);
  u auth.users;
BEGIN
  UPDATE auth.refresh_tokens r SET used_at = clock_timestamp()
   WHERE r.token_hash = auth.token_hash(token) AND r.used_at IS NULL
   RETURNING r.session_id INTO sid;
  IF sid IS NULL THEN
    DELETE FROM auth.sessions s USING auth.refresh_tokens r
     WHERE r.token_hash = auth.token_hash(token) AND s.id = r.session_id;
    RETURN NULL;
  END IF;
  UPDATE auth.sessions s SET access_hash = auth.token_hash(access), expires_at = expires
   WHERE s.id = sid RETURNING s.user_id INTO uid;
  INSERT INTO auth.refresh_tokens (token_hash, session_id) VALUES (auth.token_hash(refresh), sid);
  SELECT * INTO u FROM auth.users WHERE id = uid;
  RETURN jsonb_build_object('access_token', access, 'token_type', 'bearer', 'expires_in', lifetime,
    'expires_at', floor(extract(epoch FROM expires))::bigint, 'refresh_token', refresh, 'user', auth.user_json(u));
END
$$;

-- Ends the session of an access token (with its refresh tokens). True when one ended.
CREATE FUNCTION auth.logout(token text) RETURNS boolean LANGUAGE sql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $$
  WITH gone AS (DELETE FROM auth.sessions s WHERE s.access_hash = auth.token_hash(token) RETURNING 1)
  SELECT count(*) > 0 FROM gone
$$;

-- A sign-in through an identity provider: the user holding this identity, else the one
-- with its (provider-verified) address, else a new user; metadata from the provider's
-- identity is merged in. Answers the session.
CREATE FUNCTION auth.provider_sign_in(provider text, provider_id text, email text, identity jsonb, metadata jsonb,
                                      lifetime integer)
  RETURNS jsonb LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  uid uuid;
BEGIN
  SELECT i.user_id INTO uid FROM auth.identities i
   WHERE i.provider = provider_sign_in.provider AND i.provider_id = provider_sign_in.provider_id;
  IF uid IS NULL THEN
    SELECT u.id INTO uid FROM auth.users u WHERE lower(u.email) = lower(btrim(provider_sign_in.email));
    IF uid IS NULL THEN
      INSERT INTO auth.users (email, email_confirmed_at, provider, raw_user_meta_data)
        VALUES (lower(btrim(provider_sign_in.email)), now(), provider_sign_in.provider, metadata)
        RETURNING id INTO uid;
    END IF;
    INSERT INTO auth.identities (user_id, provider, provider_id, identity_data)
      VALUES (uid, provider_sign_in.provider, provider_sign_in.provider_id, identity);
  END IF;
  UPDATE auth.users u SET raw_user_meta_data = u.raw_user_meta_data || metadata, updated_at = now() WHERE u.id = uid;
  RETURN auth.start_session(uid, lifetime);
END
$$;

RESET ROLE;
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA auth FROM PUBLIC;
GRANT EXECUTE ON FUNCTION auth.uid() TO anon, authenticated;
GRANT EXECUTE ON FUNCTION auth.user_for_token(text), auth.user_of_token(text),
  auth.sign_up(text, text, jsonb, boolean, integer), auth.password_grant(text, text, integer),
  auth.refresh_grant(text, integer), auth.logout(text),
  auth.provider_sign_in(text, text, text, jsonb, jsonb, integer) TO orvex_hosted;

-- ---------------------------------------------------------------------------------------
-- The social tables (owned by the superuser running this file)
-- ---------------------------------------------------------------------------------------
CREATE TABLE public.profiles (
  id uuid PRIMARY KEY REFERENCES auth.users (id) ON DELETE CASCADE,
  username text NOT NULL CONSTRAINT profiles_username_key UNIQUE,
  display_name text DEFAULT '',
  avatar_url text DEFAULT '',
  auth_provider text DEFAULT 'email',
  discord_handle text DEFAULT '',
  favorite_game text DEFAULT '',
  status_text text DEFAULT '',
  bio text DEFAULT '',
  banner_url text DEFAULT '',
  banner_color text DEFAULT '#8b5cf6',
  connections jsonb NOT NULL DEFAULT '{}' CHECK (jsonb_typeof(connections) = 'object'),
  onboarding_completed boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE public.social_posts (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  author_id uuid NOT NULL CONSTRAINT social_posts_author_id_fkey REFERENCES public.profiles (id) ON DELETE CASCADE,
  title text NOT NULL,
  caption text DEFAULT '',
  game_tag text DEFAULT '',
  video_url text DEFAULT '',
  duration_secs integer DEFAULT 30,
  resolution_label text DEFAULT '',
  views_count integer NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX social_posts_created_at_idx ON public.social_posts (created_at DESC);

CREATE TABLE public.post_likes (
  post_id uuid NOT NULL CONSTRAINT post_likes_post_id_fkey REFERENCES public.social_posts (id) ON DELETE CASCADE,
  user_id uuid NOT NULL CONSTRAINT post_likes_user_id_fkey REFERENCES public.profiles (id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (post_id, user_id)
);

CREATE TABLE public.post_comments (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  post_id uuid NOT NULL CONSTRAINT post_comments_post_id_fkey REFERENCES public.social_posts (id) ON DELETE CASCADE,
  author_id uuid NOT NULL CONSTRAINT post_comments_author_id_fkey REFERENCES public.profiles (id) ON DELETE CASCADE,
  body text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX post_comments_post_idx ON public.post_comments (post_id, created_at);

CREATE TABLE public.user_follows (
  follower_id uuid NOT NULL CONSTRAINT user_follows_follower_id_fkey REFERENCES public.profiles (id) ON DELETE CASCADE,
  following_id uuid NOT NULL CONSTRAINT user_follows_following_id_fkey REFERENCES public.profiles (id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (follower_id, following_id)
);

GRANT SELECT ON public.profiles, public.social_posts, public.post_likes, public.post_comments, public.user_follows
  TO anon, authenticated;
GRANT INSERT, UPDATE, DELETE ON public.profiles, public.social_posts, public.post_likes, public.post_comments,
  public.user_follows TO authenticated;

ALTER TABLE public.profiles ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.social_posts ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.post_likes ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.post_comments ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.user_follows ENABLE ROW LEVEL SECURITY;

CREATE POLICY read_all ON public.profiles FOR SELECT USING (true);
CREATE POLICY own_insert ON public.profiles FOR INSERT TO authenticated WITH CHECK (id = auth.uid());
CREATE POLICY own_update ON public.profiles FOR UPDATE TO authenticated USING (id = auth.uid()) WITH CHECK (id = auth.uid());
CREATE POLICY own_delete ON public.profiles FOR DELETE TO authenticated USING (id = auth.uid());

CREATE POLICY read_all ON public.social_posts FOR SELECT USING (true);
CREATE POLICY own_insert ON public.social_posts FOR INSERT TO authenticated WITH CHECK (author_id = auth.uid());
CREATE POLICY own_update ON public.social_posts FOR UPDATE TO authenticated
  USING (author_id = auth.uid()) WITH CHECK (author_id = auth.uid());
CREATE POLICY own_delete ON public.social_posts FOR DELETE TO authenticated USING (author_id = auth.uid());

CREATE POLICY read_all ON public.post_likes FOR SELECT USING (true);
CREATE POLICY own_insert ON public.post_likes FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid());
CREATE POLICY own_update ON public.post_likes FOR UPDATE TO authenticated
  USING (user_id = auth.uid()) WITH CHECK (user_id = auth.uid());
CREATE POLICY own_delete ON public.post_likes FOR DELETE TO authenticated USING (user_id = auth.uid());

CREATE POLICY read_all ON public.post_comments FOR SELECT USING (true);
CREATE POLICY own_insert ON public.post_comments FOR INSERT TO authenticated WITH CHECK (author_id = auth.uid());
CREATE POLICY own_update ON public.post_comments FOR UPDATE TO authenticated
  USING (author_id = auth.uid()) WITH CHECK (author_id = auth.uid());
CREATE POLICY own_delete ON public.post_comments FOR DELETE TO authenticated USING (author_id = auth.uid());

CREATE POLICY read_all ON public.user_follows FOR SELECT USING (true);
CREATE POLICY own_insert ON public.user_follows FOR INSERT TO authenticated WITH CHECK (follower_id = auth.uid());
CREATE POLICY own_update ON public.user_follows FOR UPDATE TO authenticated
  USING (follower_id = auth.uid()) WITH CHECK (follower_id = auth.uid());
CREATE POLICY own_delete ON public.user_follows FOR DELETE TO authenticated USING (follower_id = auth.uid());

-- ---------------------------------------------------------------------------------------
-- Storage: one row per object; the bytes live in a file named by the row's id.
-- ---------------------------------------------------------------------------------------
CREATE SCHEMA storage;
GRANT USAGE ON SCHEMA storage TO anon, authenticated;

CREATE TABLE storage.buckets (
  id text PRIMARY KEY,
  public boolean NOT NULL DEFAULT false
);
INSERT INTO storage.buckets (id, public) VALUES ('orvex-media', true);

CREATE TABLE storage.objects (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  bucket_id text NOT NULL REFERENCES storage.buckets (id),
  name text NOT NULL,
  owner uuid NOT NULL DEFAULT auth.uid(),
  content_type text NOT NULL,
  size bigint NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (bucket_id, name),
  -- "<folder>/<file>" segments of plain characters; no "." or ".." segment
  CONSTRAINT objects_name_check CHECK (name ~ '^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)+$' AND name !~ '(^|/)\.\.?(/|$)'),
  CONSTRAINT objects_type_check CHECK (
    (content_type IN ('image/png', 'image/jpeg', 'image/webp', 'image/gif') AND size BETWEEN 0 AND 8388608)
    OR (content_type IN ('video/mp4', 'video/webm') AND size BETWEEN 0 AND 52428800))
);

GRANT SELECT ON storage.buckets TO anon, authenticated;
GRANT SELECT ON storage.objects TO anon, authenticated;
GRANT INSERT, UPDATE, DELETE ON storage.objects TO authenticated;
ALTER TABLE storage.objects ENABLE ROW LEVEL SECURITY;

CREATE POLICY read_public ON storage.objects FOR SELECT
  USING (EXISTS (SELECT 1 FROM storage.buckets b WHERE b.id = bucket_id AND b.public));
CREATE POLICY own_folder_insert ON storage.objects FOR INSERT TO authenticated
  WITH CHECK (bucket_id = 'orvex-media' AND owner = auth.uid() AND split_part(name, '/', 1) = auth.uid()::text);
CREATE POLICY own_folder_update ON storage.objects FOR UPDATE TO authenticated
  USING (bucket_id = 'orvex-media' AND split_part(name, '/', 1) = auth.uid()::text)
  WITH CHECK (bucket_id = 'orvex-media' AND owner = auth.uid() AND split_part(name, '/', 1) = auth.uid()::text);
CREATE POLICY own_folder_delete ON storage.objects FOR DELETE TO authenticated
  USING (bucket_id = 'orvex-media' AND split_part(name, '/', 1) = auth.uid()::text);
