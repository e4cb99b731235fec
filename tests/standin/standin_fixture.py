#!/usr/bin/python3
"""Creates and removes the stand-in database that the database tests run against.

    standin_fixture.py setup   <binary dir> [--read-only-seeds]
    standin_fixture.py cleanup <binary dir>

setup creates a PostgreSQL cluster in a new temporary directory, starts it on a free port
of 127.0.0.1 (as the postgres user when run as root: the server refuses to run as root),
creates the database and its user with a random password, loads the schema and the
compatibility layer, and writes the state directory <binary dir>/standin-run/:

    env           NAME=VALUE lines: ODBCINI, ODBCSYSINI, VELMAR_STANDIN_DSN,
                  VELMAR_STANDIN_USER, VELMAR_STANDIN_PASSWORD, VELMAR_STANDIN_PGHOST,
                  VELMAR_STANDIN_PGPORT, VELMAR_STANDIN_DB, VELMAR_STANDIN_ISQL_DIR
    odbc.ini      the data source (named like the DBHOST the agent passes as DSN=)
    odbcinst.ini  the psqlODBC driver, CommLog and tracing off
    psql.sh       psql against the stand-in as its user; arguments passed through
    pgpass        the password file psql.sh uses
    bin/isql      the isql stand-in, to put first on PATH
    cluster.json  what cleanup needs (temporary directory, server binaries, run-as user)

The seed tables belong to the role velmar_seed; the database user may read them, and change
them only without --read-only-seeds (the tests' fixture passes it: a test that changes rows
works on copies of its own, see own_rows.sql, so a test that writes the shared rows fails at
once instead of disturbing its neighbours).

cleanup stops the cluster and removes the temporary directory and the state directory.
Both exit with 77 (skipped) when PostgreSQL or psqlODBC is missing.
"""

import glob
import json
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile

SKIP = 77
HERE = os.path.dirname(os.path.realpath(__file__))

DSN = "127.0.0.1"          # the DBHOST value: the agent passes the host as DSN=
DB_NAME = "velmar"
DB_USER = "velmar_agent"
SEED_OWNER = "velmar_seed"  # owns the seed tables (own_rows.sql copies that owner's tables)
DRIVER_NAME = "VelmarPostgreSQL"
ENCODING = "EUC_KR"        # the agent's KO16KSC5601 character set


class Skip(Exception):
    pass


def log(msg):
    print("standin: " + msg, flush=True)


def find_server_bindir():
    preferred = "/usr/lib/postgresql/15/bin"
    candidates = [preferred] + sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True)
    for d in candidates:
        if all(os.access(os.path.join(d, p), os.X_OK) for p in ("initdb", "pg_ctl", "psql")):
            return d
    raise Skip("PostgreSQL server binaries (initdb, pg_ctl, psql) not found")


def find_odbc_driver():
    found = sorted(glob.glob("/usr/lib/*/odbc/psqlodbcw.so")
                   + glob.glob("/usr/lib/odbc/psqlodbcw.so"))
    if not found:
        try:
            out = subprocess.run(["dpkg", "-L", "odbc-postgresql"], capture_output=True,
                                 text=True).stdout
            found = [p for p in out.split() if p.endswith("/psqlodbcw.so")]
        except OSError:
            pass
    if not found:
        raise Skip("psqlODBC driver psqlodbcw.so not found")
    return found[0]


def run_as_prefix():
    """Command prefix that runs the server tools as a non-root user."""
    if os.geteuid() != 0:
        return [], None
    try:
        pw = pwd.getpwnam("postgres")
    except KeyError:
        raise Skip("running as root and there is no postgres user")
    runuser = shutil.which("runuser") or "/usr/sbin/runuser"
    if not os.access(runuser, os.X_OK):
        raise Skip("running as root and runuser is missing")
    return [runuser, "-u", "postgres", "--"], pw


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, secret=None, **kw):
    """Runs a command; on failure raises with its output, the secret (if any) masked."""
    result = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if result.returncode != 0:
        text = "%s failed (%d):\n%s%s" % (" ".join(cmd), result.returncode, result.stdout,
                                          result.stderr)
        raise RuntimeError(text.replace(secret, "****") if secret else text)
    return result.stdout


def write_file(path, text, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Cluster:
    def __init__(self, bindir, prefix, owner, tmp):
        self.bindir = bindir
        self.prefix = prefix
        self.owner = owner
        self.tmp = tmp
        self.pgdir = os.path.join(tmp, "pg")
        self.data = os.path.join(self.pgdir, "data")
        self.port = None

    def tool(self, name):
        return os.path.join(self.bindir, name)

    def init(self):
        os.mkdir(self.pgdir, 0o700)
        if self.owner:
            os.chown(self.pgdir, self.owner.pw_uid, self.owner.pw_gid)
        run(self.prefix + [self.tool("initdb"), "-D", self.data, "-U", "postgres", "-E", "UTF8",
                           "--locale=C", "-A", "trust", "--auth-host=scram-sha-256",
                           "--no-sync", "--no-instructions"], cwd="/")

    def start(self):
        # A port found free may be taken before the server binds it: try a few.
        for _ in range(5):
            port = free_port()
            opts = ("-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s "
                    "-c fsync=off -c synchronous_commit=off -c full_page_writes=off "
                    "-c shared_buffers=16MB -c max_connections=60 -c lc_messages=C"
                    % (port, self.pgdir))
            result = subprocess.run(self.prefix + [self.tool("pg_ctl"), "-D", self.data, "-l",
                                                   os.path.join(self.pgdir, "server.log"), "-w",
                                                   "-t", "60", "-o", opts, "start"],
                                    capture_output=True, text=True, cwd="/")
            if result.returncode == 0:
                self.port = port
                return
        raise RuntimeError("pg_ctl start failed:\n" + result.stdout + result.stderr
                           + self.server_log())

    def server_log(self):
        try:
            with open(os.path.join(self.pgdir, "server.log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def psql(self, user, db, sql, secret=None):
        """Runs SQL text (given on standard input) over the Unix socket, where the cluster
        trusts local users; the password of the agent's user never appears on a command line."""
        cmd = [self.tool("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.pgdir,
               "-p", str(self.port), "-U", user, "-d", db]
        env = dict(os.environ, PGCLIENTENCODING="UTF8")
        run(cmd, secret, input=sql, env=env)


def stop_cluster(info):
    bindir, data = info.get("bindir"), info.get("data")
    if bindir and data and os.path.isdir(data):
        prefix, _ = run_as_prefix() if info.get("as_postgres") else ([], None)
        subprocess.run(prefix + [os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate",
                                 "-w", "stop"], capture_output=True, cwd="/")


def cleanup(state_dir):
    info_path = os.path.join(state_dir, "cluster.json")
    if os.path.exists(info_path):
        with open(info_path) as f:
            info = json.load(f)
        stop_cluster(info)
        tmp = info.get("tmp")
        if tmp and os.path.basename(tmp).startswith("velmar-standin-"):
            shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(state_dir, ignore_errors=True)


def write_state(state_dir, cluster, driver, password):
    bindir = os.path.join(state_dir, "bin")
    os.mkdir(bindir, 0o755)
    shutil.copyfile(os.path.join(HERE, "isql"), os.path.join(bindir, "isql"))
    os.chmod(os.path.join(bindir, "isql"), 0o755)

    write_file(os.path.join(state_dir, "odbcinst.ini"),
               "[ODBC]\nTrace=No\n\n"
               "[%s]\nDescription=PostgreSQL ODBC driver (Unicode) for the stand-in database\n"
               "Driver=%s\nCommLog=0\nDebug=0\n" % (DRIVER_NAME, driver), 0o644)
    write_file(os.path.join(state_dir, "odbc.ini"),
               "[%s]\nDescription=velmar stand-in database\nDriver=%s\nServername=127.0.0.1\n"
               "Port=%d\nDatabase=%s\nSSLmode=disable\nCommLog=0\nDebug=0\nReadOnly=0\n"
               # texts reach the agent in the database's character set, not UTF-8
               "ConnSettings=SET client_encoding TO '%s'\n"
               % (DSN, DRIVER_NAME, cluster.port, DB_NAME, ENCODING), 0o644)
    write_file(os.path.join(state_dir, "pgpass"),
               "127.0.0.1:%d:%s:%s:%s\n" % (cluster.port, DB_NAME, DB_USER, password))
    write_file(os.path.join(state_dir, "psql.sh"),
               "#!/bin/sh\n"
               "# psql against the stand-in database as its user; arguments are passed through.\n"
               "here=$(dirname \"$0\")\n"
               "PGHOST=127.0.0.1 PGPORT=%d PGUSER=%s PGDATABASE=%s PGPASSFILE=\"$here/pgpass\" \\\n"
               "  PGCLIENTENCODING=%s PGCONNECT_TIMEOUT=10 exec %s -X -v ON_ERROR_STOP=1 \"$@\"\n"
               % (cluster.port, DB_USER, DB_NAME, ENCODING, cluster.tool("psql")), 0o700)
    env = [
        ("ODBCINI", os.path.join(state_dir, "odbc.ini")),
        ("ODBCSYSINI", state_dir),
        ("VELMAR_STANDIN_DSN", DSN),
        ("VELMAR_STANDIN_USER", DB_USER),
        ("VELMAR_STANDIN_PASSWORD", password),
        ("VELMAR_STANDIN_PGHOST", "127.0.0.1"),
        ("VELMAR_STANDIN_PGPORT", str(cluster.port)),
        ("VELMAR_STANDIN_DB", DB_NAME),
        ("VELMAR_STANDIN_ISQL_DIR", bindir),
        ("VELMAR_STANDIN_PSQL", cluster.tool("psql")),
    ]
    write_file(os.path.join(state_dir, "env"), "".join("%s=%s\n" % kv for kv in env))


def load_schema(cluster, read_only):
    """Loads the compatibility layer, the seed tables and the copy function as the seed owner,
    and lets the database user read the seeds (and change them unless read_only)."""
    cluster.psql("postgres", DB_NAME,
                 "CREATE ROLE %s NOLOGIN;\nGRANT CREATE ON SCHEMA public TO %s;\n"
                 % (SEED_OWNER, SEED_OWNER))
    texts = []
    for name in ("compat.sql", "schema.sql", "own_rows.sql"):
        with open(os.path.join(HERE, name)) as f:
            texts.append(f.read())
    rights = "SELECT" if read_only else "SELECT, INSERT, UPDATE, DELETE, TRUNCATE"
    cluster.psql("postgres", DB_NAME,
                 "SET ROLE %s;\n%s\nGRANT %s ON ALL TABLES IN SCHEMA public TO %s;\n"
                 % (SEED_OWNER, "\n".join(texts), rights, DB_USER))


def setup(state_dir, read_only):
    bindir = find_server_bindir()
    driver = find_odbc_driver()
    prefix, owner = run_as_prefix()
    cleanup(state_dir)  # a previous run that was never cleaned up

    tmp = tempfile.mkdtemp(prefix="velmar-standin-", dir="/tmp" if owner else None)
    os.chmod(tmp, 0o711)  # the postgres user must reach its directory below
    cluster = Cluster(bindir, prefix, owner, tmp)
    info = {"tmp": tmp, "bindir": bindir, "data": cluster.data, "as_postgres": owner is not None}
    try:
        cluster.init()
        cluster.start()
        os.makedirs(state_dir, mode=0o700)
        write_file(os.path.join(state_dir, "cluster.json"), json.dumps(info))
        password = secrets.token_urlsafe(18)
        cluster.psql("postgres", "postgres",
                     "CREATE ROLE %s LOGIN PASSWORD '%s';\n"
                     "CREATE DATABASE %s OWNER %s ENCODING '%s' TEMPLATE template0;\n"
                     % (DB_USER, password, DB_NAME, DB_USER, ENCODING), secret=password)
        load_schema(cluster, read_only)
        write_state(state_dir, cluster, driver, password)
    except BaseException:
        stop_cluster(info)
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(state_dir, ignore_errors=True)
        raise
    log("PostgreSQL %s on 127.0.0.1:%d, data source %s, state in %s"
        % (os.path.basename(os.path.dirname(bindir)), cluster.port, DSN, state_dir))


def main(argv):
    options = argv[3:]
    if (len(argv) < 3 or argv[1] not in ("setup", "cleanup")
            or any(o != "--read-only-seeds" for o in options)):
        sys.stderr.write("usage: standin_fixture.py setup <binary dir> [--read-only-seeds]\n"
                         "       standin_fixture.py cleanup <binary dir>\n")
        return 2
    state_dir = os.path.join(os.path.abspath(argv[2]), "standin-run")
    try:
        if argv[1] == "setup":
            setup(state_dir, "--read-only-seeds" in options)
        else:
            find_server_bindir()
            cleanup(state_dir)
    except Skip as e:
        shutil.rmtree(state_dir, ignore_errors=True)  # no stale env for the tests to find
        log("skipped: " + str(e))
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
