#!/usr/bin/python3
"""How scripts/demo sets itself up: as root it installs what it is missing of its own packages
through scripts/deps demo; as another user it names the missing packages, says how to install
them and ends with 77. Its help names every option it takes.

    demo_setup_test.py <scripts/demo>

Debian's package tools are replaced on PATH by stubs: dpkg-query reports the packages named in
STUB_MISSING as not installed, apt-get writes its arguments to a file. The demo is given a
program that does not exist, so it ends right after the set-up instead of building.
"""

import os
import pwd
import subprocess
import sys
import tempfile
import unittest

DEMO = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
ROOT = os.path.dirname(os.path.dirname(DEMO)) if DEMO else ""

DPKG_QUERY = """#!/bin/sh
# dpkg-query -W -f='${Status}' <package>
for p in $STUB_MISSING; do
  [ "$p" = "$3" ] && exit 1
done
printf 'install ok installed'
"""

APT_GET = """#!/bin/sh
echo "$*" >>"$STUB_APT_LOG"
"""


class DemoSetUp(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        os.chmod(self.tmp.name, 0o755)
        self.stubs = os.path.join(self.tmp.name, "stubs")
        os.mkdir(self.stubs)
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET)):
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.apt_log = os.path.join(self.tmp.name, "apt.log")
        open(self.apt_log, "w").close()
        os.chmod(self.apt_log, 0o666)

    def tearDown(self):
        self.tmp.cleanup()

    def run_demo(self, missing, user=None):
        env = {
            "PATH": self.stubs + ":/usr/sbin:/usr/bin:/sbin:/bin",
            "STUB_MISSING": missing,
            "STUB_APT_LOG": self.apt_log,
            "HOME": self.tmp.name,
        }
        demote = None
        if user is not None:
            entry = pwd.getpwnam(user)

            def demote():
                os.setgroups([])
                os.setgid(entry.pw_gid)
                os.setuid(entry.pw_uid)

        return subprocess.run([DEMO, "--bin", "/nonexistent/velmar-agent"], env=env,
                              cwd=self.tmp.name, capture_output=True, text=True, timeout=120,
                              preexec_fn=demote)

    def apt_calls(self):
        with open(self.apt_log) as f:
            return f.read().splitlines()

    def test_another_user_is_told_what_is_missing_and_how_to_get_it(self):
        if os.geteuid() == 0:
            result = self.run_demo("python3-cryptography odbc-postgresql clang", user="nobody")
        else:
            result = self.run_demo("python3-cryptography odbc-postgresql clang")
        self.assertEqual(result.returncode, 77, result.stderr)
        # Only what the demo needs, in the order of the list; clang is the tests' alone.
        self.assertIn("demo: missing packages: odbc-postgresql python3-cryptography\n",
                      result.stderr)
        self.assertIn("demo: install them with: sudo %s/scripts/deps demo\n" % ROOT,
                      result.stderr)
        self.assertEqual(self.apt_calls(), [])

    def test_root_installs_only_what_the_demo_is_missing_first(self):
        if os.geteuid() != 0:
            self.skipTest("installing needs root")
        # clang and googletest are the tests' alone: not installed for the demo.
        result = self.run_demo("clang python3-cryptography googletest odbc-postgresql")
        self.assertEqual(self.apt_calls(), [
            "update -qq",
            "install -y -qq --no-install-recommends odbc-postgresql python3-cryptography"])
        # The set-up done, the demo goes on to the program it was given.
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("demo: no program at /nonexistent/velmar-agent", result.stderr)

    def test_help_names_every_option(self):
        result = subprocess.run([DEMO, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        for option in ("--cycles N", "--mode db|cmd", "--cycle-seconds S", "--bin PROGRAM"):
            self.assertIn("\n  %s " % option, result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
