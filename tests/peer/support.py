"""Helpers shared by the peer's unit tests."""

import json
import os
import shutil
import subprocess
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "peer.py")
PYTHON = "/usr/bin/python3"
# Hang bounds: every wait they cap ends at its event; they only catch a hang, far beyond what a
# machine running the whole suite at three times its cores costs (it has kept a 5-second
# transfer waiting past its bound).
TIMEOUT = 60  # seconds for one transfer or thread in a test
WAIT = 180  # seconds for a whole peer process


def _start(fn, daemon=False):
    """Starts fn in a thread; returns the thread and the dict that receives its "result" or
    its "error"."""
    out = {}

    def body():
        try:
            out["result"] = fn()
        except Exception as exc:  # handed to the test thread
            out["error"] = exc

    t = threading.Thread(target=body, daemon=daemon)
    t.start()
    return t, out


def run_in_thread(fn):
    """Runs fn in a thread; returns a callable giving (result, exception)."""
    t, out = _start(fn)

    def join():
        t.join(TIMEOUT)
        return out.get("result"), out.get("error")
    return join


def returns_within(test, bound, what, fn, release=None):
    """Runs fn in a thread of its own and gives back its result (or raises its exception). Should
    fn not return within bound seconds, the test fails naming what; release (when given) first
    takes away what fn waits on, so that the thread can end. The thread is a daemon: one that
    not even its release frees does not keep the test process from ending."""
    t, out = _start(fn, daemon=True)
    t.join(bound)
    if t.is_alive():
        if release is not None:
            release()
        t.join(WAIT)
        test.fail("%s has not returned within %g s" % (what, bound))
    if "error" in out:
        raise out["error"]
    return out["result"]


def events(text):
    """The JSON events of a peer's standard output."""
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def kinds(evts, name):
    return [e for e in evts if e["event"] == name]


def spawn(test, args, stderr=None):
    """Starts peer.py with args; the test kills and reaps it at its end."""
    proc = subprocess.Popen([PYTHON, PEER, *args], stdout=subprocess.PIPE, stderr=stderr,
                            text=True)

    def reap():
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
    test.addCleanup(reap)
    return proc


def finish(proc):
    """Waits for a spawned peer: (exit status, events)."""
    out, _ = proc.communicate(timeout=WAIT)
    return proc.returncode, events(out)


def need_openssl():
    if shutil.which("openssl") is None:
        raise unittest.SkipTest("openssl command not found")


def openssl_cbc(key, iv, data, decrypt=False):
    """AES-256-CBC of whole blocks by the openssl command, the reference."""
    cmd = ["openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()]
    if decrypt:
        cmd.append("-d")
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def random_secrets():
    """Fresh link values for one test: key, hello, 17-byte banner, 15-byte version."""
    return {
        "key": os.urandom(32),
        "hello": b"hello-" + os.urandom(6).hex().encode(),
        "banner": os.urandom(9).hex().encode()[:17],
        "version": os.urandom(8).hex().encode()[:15],
    }


def write_key_file(directory, s, extra=None):
    """The link values, and any extra NAME -> bytes entries, in a key file."""
    path = os.path.join(directory, "peer.key")
    with open(path, "wb") as f:
        f.write(b"# link values\nLINK_KEY=" + s["key"].hex().encode() + b"\n"
                b"LINK_HELLO=" + s["hello"] + b"\nLINK_BANNER=" + s["banner"] + b"\n"
                b"LINK_VERSION=" + s["version"] + b"\n")
        for name, value in (extra or {}).items():
            f.write(name.encode() + b"=" + value + b"\n")
    os.chmod(path, 0o600)
    return path
