"""The real velmar-agent run from the console, as an operator runs it.

A rig copies the program under the name "vagent" into a scratch tree, gives it a work
directory with a generated key file (VELMAR_PROGRAM_PATH), and runs it either with piped
standard streams or on a pseudo-terminal (pty), where the program's prompts are answered as a
person would type them. The settings file is read back by deciphering it with the openssl
command (ARIA-256-CBC under the key file's values), and the stored database password by
deciphering its stored form with openssl's DES-CBC (the password key's first 8 bytes, a zero
chaining value, carriage-return padding).
"""

import json
import os
import pty
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

NAME = "vagent"
PROGRAM = os.environ.get("AGENT_PROGRAM", "")
BINARY_DIR = os.environ.get("VELMAR_BINARY_DIR", "")
# How long one run of the program may take before the test calls it hung: every run ends by
# itself, so this only catches a hang, far beyond what a loaded machine costs.
WAIT = 180

# Runs the program given in its arguments on the terminal it was started on, then reports the
# program's exit status and whether the terminal echoes after it ended. SIGINT reaches the whole
# foreground group: the wrapper itself lets it pass.
WRAPPER = r"""
import signal, subprocess, sys, termios
signal.signal(signal.SIGINT, lambda *a: None)
rc = subprocess.call(sys.argv[1:])
echo = 1 if termios.tcgetattr(0)[3] & termios.ECHO else 0
sys.stdout.write("\n#RC=%d ECHO=%d#\n" % (rc, echo))
sys.stdout.flush()
"""


def standin_env():
    """The stand-in database's NAME -> VALUE entries; None when it is not running."""
    path = os.path.join(BINARY_DIR, "standin-run", "env")
    if not os.path.exists(path):
        return None
    values = {}
    with open(path) as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[name] = value
    return values


def level_priority():
    """Run in the child before the program starts. The program lowers its own priority by 19
    steps at start, so that it never takes CPU from the database it watches; on a machine busy
    with the rest of the suite that leaves its 5-second database login time-out to chance. As
    root the child starts 19 steps higher, so that the program runs at the suite's priority."""
    if os.geteuid() == 0:
        os.nice(-19)


class Result:
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err


class Rig:
    """One work directory of one program copy."""

    def __init__(self, root):
        self.root = tempfile.mkdtemp(prefix="case-", dir=root)
        self.program = os.path.join(root, "bin", NAME)
        self.base = os.path.join(self.root, "base")
        self.work = os.path.join(self.base, NAME)
        os.makedirs(self.work, mode=0o700)
        self.keys = {
            "SETTINGS_KEY": secrets.token_hex(32),
            "SETTINGS_IV": secrets.token_hex(16),
            "LINK_KEY": secrets.token_hex(32),
            "LINK_HELLO": "hello-" + secrets.token_hex(4),
            "LINK_BANNER": secrets.token_hex(9)[:17],
            "LINK_VERSION": secrets.token_hex(8)[:15],
            "MANAGER_ID": "mgr",
            "MANAGER_PASSWORD": secrets.token_hex(6),
            "DBPASS_KEY": secrets.token_hex(16),
            "DBPASS_DEFAULT_KEY": secrets.token_hex(16),
        }
        self._write(NAME + ".key", "".join("%s=%s\n" % kv for kv in self.keys.items()))
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.root,
            "VELMAR_PROGRAM_PATH": self.base,
            "ASAN_OPTIONS": "detect_leaks=0",
        }

    def _write(self, name, text):
        path = os.path.join(self.work, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return path

    def path(self, name):
        return os.path.join(self.work, name)

    def use_standin(self, values, command_mode_path=True):
        """The stand-in's ODBC files and, first on PATH, its isql."""
        self.env["ODBCINI"] = values["ODBCINI"]
        self.env["ODBCSYSINI"] = values["ODBCSYSINI"]
        if command_mode_path:
            self.env["PATH"] = values["VELMAR_STANDIN_ISQL_DIR"] + ":" + self.env["PATH"]

    def write_settings(self, settings):
        """The plain settings file that the program moves into its enciphered one."""
        self._write(NAME + ".ini", "".join("%s = %s\n" % kv for kv in settings.items()))

    def run(self, args, stdin="", timeout=WAIT):
        p = subprocess.run([self.program] + list(args), input=stdin, capture_output=True,
                           text=True, env=self.env, cwd=self.root, timeout=timeout,
                           preexec_fn=level_priority)
        return Result(p.returncode, p.stdout, p.stderr)

    def converse(self, args, steps, timeout=WAIT):
        """Runs the program on a new pseudo-terminal. steps: (text to wait for, bytes to type);
        a text of None types at once. The transcript of the terminal (everything shown on it)
        and the wrapper's report: (transcript, exit status, echo on afterwards)."""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                level_priority()
                os.chdir(self.root)
                os.execve(sys.executable, [sys.executable, "-c", WRAPPER, self.program] +
                          list(args), self.env)
            finally:
                os._exit(127)
        shown = b""
        deadline = time.monotonic() + timeout
        try:
            seen = 0
            for expect, typed in steps:
                if expect is not None:
                    shown, seen = _read_until(fd, shown, seen, expect.encode(), deadline)
                os.write(fd, typed)
            shown, _ = _read_until(fd, shown, seen, None, deadline)
        finally:
            os.close(fd)
            _, status = os.waitpid(pid, 0)
        text = shown.decode("utf-8", "replace")
        mark = text.rfind("#RC=")
        if mark < 0:
            raise AssertionError("no report from the terminal wrapper:\n" + text)
        rc_text, echo_text = text[mark + 4:].split("#")[0].split(" ECHO=")
        return text[:mark], int(rc_text), echo_text == "1"

    def settings(self):
        """The enciphered settings file as NAME -> value text (None for removed keys)."""
        with open(self.path(NAME + ".eini"), "rb") as f:
            data = f.read()
        plain = subprocess.run(["openssl", "enc", "-d", "-aria-256-cbc", "-nopad",
                                "-K", self.keys["SETTINGS_KEY"], "-iv", self.keys["SETTINGS_IV"]],
                               input=data, capture_output=True, check=True).stdout
        tree = json.loads(plain.rstrip(b"\0").decode())
        return {k: (v.get("value") if isinstance(v, dict) else None) for k, v in tree.items()}

    def plain_password(self, stored):
        """The password that a stored DBPASS value stands for, deciphered by openssl."""
        key = self.keys["DBPASS_KEY"].encode()[:8].ljust(8, b"\r")
        plain = subprocess.run(["openssl", "enc", "-d", "-des-cbc", "-nopad", "-K", key.hex(),
                                "-iv", "00" * 8, "-provider", "legacy", "-provider", "default"],
                               input=bytes.fromhex(stored), capture_output=True, check=True).stdout
        return plain.rstrip(b"\r").decode()

    def written_files(self):
        """Every regular file below the work directory except the key file: path -> bytes."""
        files = {}
        for top, _, names in os.walk(self.work):
            for name in names:
                path = os.path.join(top, name)
                if path != self.path(NAME + ".key") and os.path.isfile(path):
                    with open(path, "rb") as f:
                        files[path] = f.read()
        return files


def _read_until(fd, shown, seen, expect, deadline):
    """Reads the terminal into shown until expect appears after offset seen (None: until the
    terminal closes). (shown, offset after the match)."""
    while True:
        if expect is not None:
            at = shown.find(expect, seen)
            if at >= 0:
                return shown, at + len(expect)
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("terminal: waited in vain for %r; shown:\n%s"
                                 % (expect, shown.decode("utf-8", "replace")))
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            if expect is None:
                return shown, len(shown)
            raise AssertionError("terminal closed before %r; shown:\n%s"
                                 % (expect, shown.decode("utf-8", "replace")))
        shown += chunk


class ConsoleCase(unittest.TestCase):
    """Gives every test a rig of its own in one scratch tree with one program copy."""

    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not os.path.exists(PROGRAM):
            raise unittest.SkipTest("AGENT_PROGRAM not built")
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl command not found")
        cls.scratch = tempfile.mkdtemp(prefix="velmar-console-")
        os.mkdir(os.path.join(cls.scratch, "bin"))
        shutil.copy(PROGRAM, os.path.join(cls.scratch, "bin", NAME))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.rig = Rig(self.scratch)
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
            for stream in (child.stdin, child.stdout, child.stderr):
                if stream is not None:
                    stream.close()

    def spawn(self, argv, **kw):
        child = subprocess.Popen(argv, **kw)
        self.children.append(child)
        return child
