#!/usr/bin/python3
"""Runs scripts/demo for two cycles with a given program and checks what it shows and what it
leaves behind.

    demo_test.py <scripts/demo> <velmar-agent>

Checks: the demo ends by itself with status 0; its output holds the registration table and at
least one statistics table and one sessions table with records; afterwards its temporary
directory and the stand-in cluster's directory are gone, the agent's watchdog and worker have
ended, and no process runs from either directory (agent, manager peer, tables, PostgreSQL).
Exit status 0 pass, 1 fail, 77 skipped (the demo found no PostgreSQL, psqlODBC or
python3-cryptography).
"""

import os
import re
import signal
import subprocess
import sys

SKIP = 77
RUN_SECONDS = 200


def run_demo(demo, program):
    """The demo's status and output; on a time-out its whole process group is
    interrupted first, so that its own clean-up runs."""
    proc = subprocess.Popen([demo, "--cycles", "2", "--cycle-seconds", "4", "--bin", program],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        out, _ = proc.communicate(timeout=RUN_SECONDS)
        return proc.returncode, out
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
        return None, out


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat.rpartition(")")[2].split()[0] != "Z"


def processes_using(paths):
    """Command lines of live processes that name one of the paths."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if alive(int(entry)) and any(p in cmd or exe.startswith(p) for p in paths):
            found.append("%s: %s" % (entry, cmd.strip()))
    return found


def record_counts(out, title):
    """The record counts of every answer with this title."""
    return [int(n) for n in re.findall(re.escape(title) + r": (\d+) records?,", out)]


def check(status, out):
    failures = []
    if status is None:
        failures.append("the demo did not end within %d s" % RUN_SECONDS)
    elif status != 0:
        failures.append("the demo ended with status %d" % status)
    if "Registration (10001)" not in out or not re.search(r"SESSTYPE\s+\| 1 \(monitor\)", out):
        failures.append("no registration table")
    stats = record_counts(out, "System statistics (10005/17001)")
    if not any(n > 0 for n in stats) or not re.search(r"logon current\s+\|\s+\d+", out):
        failures.append("no statistics table with records (counts %s)" % stats)
    sessions = record_counts(out, "Sessions (10005/17003)")
    if not any(n > 0 for n in sessions) or not re.search(r"\bid \| state\s+\| program", out):
        failures.append("no sessions table with rows (counts %s)" % sessions)
    for title in ("Memory statistics (10005/17002)", "Memory tablespaces (10005/17005)",
                  "Datafiles (10005/17006)"):
        if not any(n > 0 for n in record_counts(out, title)):
            failures.append("no %s table with rows" % title)
    if "Cycle 2 (session" not in out or "Cycle 3 (session" in out:
        failures.append("not exactly two cycles shown")

    tmp = re.search(r"^demo: temporary directory (\S+)$", out, re.M)
    cluster = re.search(r"^demo: stand-in cluster (\S+)$", out, re.M)
    pids = re.search(r"^demo: watchdog and worker: (\d+) (\d+);", out, re.M)
    if not (tmp and cluster and pids):
        return failures + ["the demo did not name its directories and processes"]
    for path in (tmp.group(1), cluster.group(1)):
        if os.path.exists(path):
            failures.append("%s is left behind" % path)
    for pid in (int(pids.group(1)), int(pids.group(2))):
        if alive(pid):
            failures.append("agent process %d still runs" % pid)
    left = processes_using([tmp.group(1), cluster.group(1)])
    if left:
        failures.append("processes left running:\n  " + "\n  ".join(left))
    return failures


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: demo_test.py <scripts/demo> <velmar-agent>\n")
        return 2
    status, out = run_demo(argv[1], argv[2])
    if status == SKIP:
        print(out)
        print("skipped: the demo cannot run here")
        return SKIP
    failures = check(status, out)
    if failures:
        print(out)
        print("FAILED:\n" + "\n".join("- " + f for f in failures))
        return 1
    print("\n".join(out.splitlines()[:12]))
    print("passed: two cycles shown, nothing left running")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
