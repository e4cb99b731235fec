"""The console options of the real program: texts, settings typed at the console, and the test
modes that need no database."""

import os
import platform
import re
import select
import signal
import subprocess
import time
import unittest

from console_rig import NAME, WAIT, ConsoleCase, Rig

# System call numbers on x86-64, as /proc/<pid>/syscall shows them.
WRITE = 1
SLEEPS = (35, 230)  # nanosleep, clock_nanosleep


def syscall_of(pid):
    """The number of the system call process pid waits in, or None while it runs."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            first = f.read().split()[:1]
    except OSError:
        return None
    return int(first[0]) if first and first[0].lstrip("-").isdigit() else None

USAGE = (
    NAME + " - Velmar 7.0/8.0 DBMS Agent 64bit\n"
    " -a  <user_id> <manager_ip1> <manager_port1> <manager_ip2> <manager_port2> : Set the Auth "
    "Information\n"
    " -c  <db_tns> <db_user> <db_password> : Set the DB Connection Information. db_tns is "
    "tnsname or sid.\n")

MANAGERS = {"USERID": "old", "MANAGERIP1": "192.0.2.1", "MANAGERPORT1": "1111",
            "MANAGERIP2": "192.0.2.2", "MANAGERPORT2": "2222"}


class Texts(ConsoleCase):
    def test_version_has_four_lines_and_needs_no_key_file(self):
        os.remove(self.rig.path(NAME + ".key"))
        r = self.rig.run(["-v"])
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.out, NAME + " - Velmar 7.0/8.0 DBMS Agent 64bit\n" + NAME +
                         " build 1026\nAgent File: vdba-ab5-vev3-64\nRelease Date: Feb 14 2022\n")

    def test_help_prints_the_usage(self):
        r = self.rig.run(["-h"])
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.out, USAGE)


class ManagerAddresses(ConsoleCase):
    CASES = [
        (["admin", "10.1.1.1"], {"USERID": "admin", "MANAGERIP1": "10.1.1.1"}),
        (["admin", "10.1.1.1", "5062", "10.1.1.2", "5063"],
         {"USERID": "admin", "MANAGERIP1": "10.1.1.1", "MANAGERPORT1": "5062",
          "MANAGERIP2": "10.1.1.2", "MANAGERPORT2": "5063"}),
        # Four values set only the first three.
        (["admin", "10.1.1.1", "5062", "10.1.1.2"],
         {"USERID": "admin", "MANAGERIP1": "10.1.1.1", "MANAGERPORT1": "5062"}),
        (["admin"], {}),
    ]

    def test_each_count_of_values(self):
        for values, changed in self.CASES:
            with self.subTest(values=values):
                self.rig = Rig(self.scratch)
                self.rig.write_settings(MANAGERS)
                r = self.rig.run(["-a"] + values)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.out, "" if changed else USAGE)
                got = self.rig.settings()
                self.assertEqual({k: got.get(k) for k in MANAGERS}, {**MANAGERS, **changed})

    def test_a_running_agent_is_told_to_restart(self):
        self.rig.write_settings(MANAGERS)
        # A live process of this very program (waiting at a prompt) stands for the running agent.
        waiting = self.spawn([self.rig.program, "-c"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.rig.env)
        self.assertTrue(select.select([waiting.stdout], [], [], WAIT)[0], "no prompt")
        self.assertEqual(os.read(waiting.stdout.fileno(), 64), b"DBTNS : ")
        pid_file = self.rig.path(NAME + ".pid")
        with open("/proc/sys/kernel/pid_max") as f:
            no_process = int(f.read())  # every pid lies below it
        for worker, running in ((no_process, False), (waiting.pid, True)):
            with self.subTest(running=running):
                text = "PPID  -1\nCPID  %d\n" % worker
                with open(pid_file, "w") as f:
                    f.write(text)
                r = self.rig.run(["-a", "admin", "10.9.9.9"])
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(self.rig.settings()["MANAGERIP1"], "10.9.9.9")
                self.assertEqual("restart it" in r.out, running, r.out)
                with open(pid_file) as f:
                    self.assertEqual(f.read(), text)  # the option never claims the pid file
        # The database dialogue saves and says the same.
        transcript, rc, _ = self.rig.converse(["-c"], [
            ("DBTNS : ", b"velmar\r"), ("DBUSER : ", b"u\r"), ("DBPASS : ", b"pw\r"),
            ("DBHOST : ", b"\r"), ("DBTNSPORT : ", b"\r")])
        self.assertEqual(rc, 0, transcript)
        self.assertIn(NAME + " is running: restart it", transcript)
        self.assertEqual(self.rig.settings()["DBTNS"], "velmar")


class DatabaseDialogue(ConsoleCase):
    def answer(self, tns, user, password, host=b"db.example\r", port=b"20301\r"):
        return [("DBTNS : ", tns), ("DBUSER : ", user), ("DBPASS : ", password),
                ("DBHOST : ", host), ("DBTNSPORT : ", port)]

    def test_saves_the_scrambled_password_typed_without_echo(self):
        for password in ("s3cret-Pass word", "p" * 120):
            with self.subTest(length=len(password)):
                transcript, rc, echo = self.rig.converse(
                    ["-c"], self.answer(b"velmar\r", b"monitor\r", password.encode() + b"\r"))
                self.assertEqual(rc, 0, transcript)
                self.assertTrue(echo, "the terminal echoes again afterwards")
                self.assertNotIn(password, transcript)
                self.assertIn("monitor", transcript)  # other answers are echoed as usual
                got = self.rig.settings()
                self.assertEqual((got["DBTNS"], got["DBUSER"], got["DBHOST"], got["DBTNSPORT"],
                                  got["DBPASS_TYPE"]),
                                 ("velmar", "monitor", "db.example", "20301", "0"))
                self.assertEqual(self.rig.plain_password(got["DBPASS"]), password)
                for path, data in self.rig.written_files().items():
                    self.assertNotIn(password.encode(), data, path)

    def test_refusals_save_nothing(self):
        long_password = b"q" * 121
        cases = [
            ([("DBTNS : ", b"\r")], "TNS Is Null...Exit Demon. "),
            ([("DBTNS : ", b"velmar\r"), ("DBUSER : ", b"\r")], "User Is Null...Exit Demon. "),
            ([("DBTNS : ", b"velmar\r"), ("DBUSER : ", b"monitor\r"), ("DBPASS : ", b"\r")],
             "Password Is Null...Exit Demon. "),
            ([("DBTNS : ", b"velmar\r"), ("DBUSER : ", b"monitor\r"),
              ("DBPASS : ", long_password + b"\r")], "longer than 120 characters"),
            # Ctrl-C while the password is typed.
            ([("DBTNS : ", b"velmar\r"), ("DBUSER : ", b"monitor\r"), ("DBPASS : ", b"half"),
              (None, b"\x03")], "Interrupted...Exit Demon. "),
        ]
        self.rig.write_settings({"DBTNS": "before", "DBUSER": "before"})
        self.rig.run(["-reini"])  # the plain file moves into the enciphered one
        before = self.rig.settings()
        for steps, message in cases:
            with self.subTest(message=message):
                transcript, rc, echo = self.rig.converse(["-c"], steps)
                self.assertEqual(rc, 1, transcript)
                self.assertIn(message, transcript)
                self.assertTrue(echo, "the terminal echoes again afterwards")
                self.assertNotIn("half", transcript)
                self.assertNotIn(long_password.decode(), transcript)
                self.assertEqual(self.rig.settings(), before)


    @unittest.skipUnless(platform.machine() == "x86_64", "reads x86-64 system call numbers")
    def test_an_interrupt_before_the_read_ends_the_dialogue(self):
        # The first prompt's write waits on a full output pipe, so the Ctrl-C lands after the
        # prompt and before the read of the answer, which nobody ever types.
        out_r, out_w = os.pipe()
        in_r, in_w = os.pipe()
        os.set_blocking(out_w, False)
        try:
            while True:
                os.write(out_w, b"x" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(out_w, True)
        self.rig.write_settings({"DBTNS": "before"})
        self.rig.run(["-reini"])
        before = self.rig.settings()
        proc = subprocess.Popen([self.rig.program, "-c"], stdin=in_r, stdout=out_w,
                                stderr=subprocess.DEVNULL, env=self.rig.env, cwd=self.rig.root)
        self.addCleanup(proc.kill)
        for fd in (in_r, out_w):
            os.close(fd)
        self.addCleanup(os.close, in_w)
        self.addCleanup(os.close, out_r)
        deadline = time.monotonic() + WAIT
        while syscall_of(proc.pid) != WRITE and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(syscall_of(proc.pid), WRITE, "the prompt's write never waited")
        os.kill(proc.pid, signal.SIGINT)
        shown = b""
        while time.monotonic() < deadline:  # to the program's end
            if select.select([out_r], [], [], deadline - time.monotonic())[0]:
                chunk = os.read(out_r, 65536)
                if not chunk:
                    break
                shown += chunk
        self.assertEqual(proc.wait(timeout=max(deadline - time.monotonic(), 0)), 1)
        self.assertIn(b"TNS Is Null...Exit Demon. ", shown)
        self.assertEqual(self.rig.settings(), before)


class TestModesWithoutDatabase(ConsoleCase):
    LIMITS = {"AGENT_CPU_LIMIT": "77", "AGENT_MEM_LIMIT": "300", "AGENT_CPUTIME_LIMIT": "20",
              "THREAD_HANGTIME": "900"}

    def test_the_limits_survive_a_test_mode(self):
        self.rig.write_settings({**self.LIMITS, "UNUSED_KEY": "1"})
        r = self.rig.run(["-cmd"], stdin="10\n1\n")
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(r.out.endswith("Exit Tdd..\n "), r.out)
        self.assertEqual(self.rig.settings().get("UNUSED_KEY"), "1")  # -cmd 10 reads nothing
        r = self.rig.run(["-tdd"])
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("\nUSAGE: %s -tdd [option]\nOPTIONS: \n" % NAME, r.out)
        got = self.rig.settings()
        self.assertIsNone(got.get("UNUSED_KEY"))  # the settings were loaded and saved
        self.assertEqual({k: got.get(k) for k in self.LIMITS}, self.LIMITS)

    def test_unknown_word_prints_the_usage(self):
        r = self.rig.run(["-tdd", "nonsense"])
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("db             : DB connection test via ODBC\nquery\t\t   : db Query Test\n",
                      r.out)

    @unittest.skipUnless(platform.machine() == "x86_64", "reads x86-64 system call numbers")
    def test_process_figures_match_proc(self):
        child = self.spawn(["sleep", "60"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Compared once it sleeps: while it still starts, its mappings and descriptors change.
        deadline = time.monotonic() + WAIT
        while syscall_of(child.pid) not in SLEEPS and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertIn(syscall_of(child.pid), SLEEPS, "sleep never slept")
        r = self.rig.run(["-tdd", "pid"], stdin="%d\nslee\n" % child.pid)
        self.assertEqual(r.status, 0, r.err)
        m = re.search(r"\[osget\] pid \[(\d+)\] name \[([^\]]*)\] full \[([^\]]*)\] "
                      r"pcpu \[[\d.]+\] pmem \[[\d.]+\] rss \[(\d+)\] vsize \[(\d+)\] "
                      r"cputime \[\d+\] state \[(\d+)\] statusname \[[^\]]*\] fd \[(\d+)\]", r.err)
        self.assertIsNotNone(m, r.err)
        with open("/proc/%d/stat" % child.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        page = os.sysconf("SC_PAGE_SIZE")
        self.assertEqual(int(m.group(1)), child.pid)
        self.assertEqual(m.group(3), "sleep 60")
        self.assertEqual(int(m.group(5)), int(fields[20]))         # vsize, bytes
        self.assertEqual(int(m.group(4)), int(fields[21]) * page)  # rss, pages
        self.assertEqual(int(m.group(7)), len(os.listdir("/proc/%d/fd" % child.pid)))
        self.assertIn("ProcItem Result [OK]\n", r.err)
        self.assertRegex(r.out, r"input pid \(quit\) : input name \(quit\) : cpu:[\d.e-]+ "
                                r"mem:[\d.e-]+$")
        r = self.rig.run(["-tdd", "pid"], stdin="%d\nnot-this-name\n" % child.pid)
        self.assertTrue(r.out.endswith("not pound Pid:%d" % child.pid), r.out)


if __name__ == "__main__":
    unittest.main()
