#!/usr/bin/python3
"""Checks that every test of the suite has a TIMEOUT of its own, and that none is so long that
a hang would hold the run for most of its limit.

    timeouts_check.py <ctest> <build directory>

Exit status 0 when every test has one of at most MAX_SECONDS, 1 otherwise (the tests without
one, or with a longer one, are listed).
"""

import json
import subprocess
import sys

MAX_SECONDS = 900


def main(ctest, build):
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, timeout=240, check=True)
    tests = json.loads(listing.stdout)["tests"]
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
