#!/usr/bin/python3
"""Checks that every test of the suite has a TIMEOUT of its own, and that none is so long that
a hang would hold the run for most of its limit.

    timeouts_check.py <ctest> <build directory>

Exit status 0 when every test has one of at most MAX_SECONDS, 1 otherwise (the tests without
one, or with a longer one, are listed).
"""

import json
import os
import subprocess
import sys
import tempfile

MAX_SECONDS = 900


def listing(ctest, build):
    """The suite's tests as ctest lists them. ctest writes a log of every call into the
    directory it is given, which would replace the log of the run this check is part of: the
    listing goes through a scratch directory that includes the build tree."""
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
            f.write("subdirs([==[%s]==])\n" % os.path.abspath(build))
        out = subprocess.run([ctest, "--test-dir", scratch, "--show-only=json-v1"],
                             capture_output=True, text=True, timeout=240, check=True)
    return json.loads(out.stdout)["tests"]


def main(ctest, build):
    tests = listing(ctest, build)
    missing, too_long = [], []
    for test in tests:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        timeout = props.get("TIMEOUT")
        if timeout is None:
            missing.append(test["name"])
        elif float(timeout) > MAX_SECONDS:
            too_long.append("%s (%s s)" % (test["name"], timeout))
    for name in missing:
        print("no TIMEOUT: %s" % name)
    for name in too_long:
        print("TIMEOUT over %d s: %s" % (MAX_SECONDS, name))
    print("%d tests, %d without a TIMEOUT, %d over %d s" %
          (len(tests), len(missing), len(too_long), MAX_SECONDS))
    return 1 if missing or too_long or not tests else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
