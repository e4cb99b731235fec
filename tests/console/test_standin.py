"""The database test modes of the real program against the stand-in database: the connection
test, one query and one collection, in database mode (ODBC) and in command mode (isql)."""

import os
import re
import time
import unittest

from console_rig import WAIT, ConsoleCase, Rig, standin_env

DB_MODE = "0"
COMMAND_MODE = "1"

# Collection test number: the monitor's banner name, its table title and a data row.
MONITORS = {
    1: ("Stat", "[Altibase SYS Status]", r"logon current : \d+"),
    2: ("MemStat", "[Altibase Mem Status]", r"\[\w+\] \d+ / \d+ / \d+"),
    3: ("SESS", "[Altibase SESS Status]", r"\[\d+\] SERVICE / "),
    4: ("TS", "[Altibase TS Status]", r"\[\d+\] SYS_TBS_MEM_DIC / "),
    5: ("MEMTS", "[Altibase MEM TS Status]", r"\[0\] \d+ / "),
    6: ("DF", "[Altibase DATAFILE Status]", r"\[\d+\] \S+\.dbf / "),
    7: ("LOCK", "[Altibase Lock Status]", r"\[\d+\] \d+ / \d+ / "),
    8: ("Param", "[Altibase PARAM Status]", r"\[\d+\] PORT_NO / "),
    9: ("REP", "REP [REP_SITE_B] RUN", r"REP \[REP_SITE_B\] RUN \S+ \d+"),
}


def run_past_login_timeouts(rig, args, stdin=""):
    """Runs the program; a run whose database connect ended at the 5-second login time-out (the
    driver says "timeout expired") is made again, until the hang bound. A machine running the
    whole suite at three times its cores can keep a connect that long; the connect is not what
    these tests are about, and any other failure is returned at once."""
    deadline = time.monotonic() + WAIT
    while True:
        r = rig.run(args, stdin=stdin)
        if "timeout expired" not in r.err or time.monotonic() >= deadline:
            return r


class StandinCase(ConsoleCase):
    def setUp(self):
        super().setUp()
        self.db = standin_env()
        if self.db is None:
            self.skipTest("stand-in database not running")
        self.rig.use_standin(self.db)

    def fresh(self):
        """A new work directory, for settings that differ from the first ones."""
        self.rig = Rig(self.scratch)
        self.rig.use_standin(self.db)

    def settings(self, password=None, **extra):
        values = {"DBTNS": "velmar", "DBUSER": self.db["VELMAR_STANDIN_USER"],
                  "DBPASS": password or self.db["VELMAR_STANDIN_PASSWORD"], "DBPASS_TYPE": "1",
                  "DBHOST": self.db["VELMAR_STANDIN_DSN"]}
        values.update(extra)
        self.rig.write_settings(values)


class ConnectionTest(StandinCase):
    def test_ok_and_fail(self):
        for good in (True, False):
            with self.subTest(good=good):
                password = None if good else "wrong-password-9417"
                self.fresh()
                self.settings(password)
                r = run_past_login_timeouts(self.rig, ["-tdd", "db"]) if good else \
                    self.rig.run(["-tdd", "db"])
                self.assertEqual(r.status, 0, r.err)
                self.assertIn("DBTNS     : velmar\nDBUSER    : %s\n"
                              % self.db["VELMAR_STANDIN_USER"], r.out)
                self.assertIn("DB Connection Test...[ O  K ]." if good else
                              "DB Connection Test...[ FAIL ].", r.out)
                secret = password or self.db["VELMAR_STANDIN_PASSWORD"]
                self.assertNotIn(secret, r.out + r.err)
                for path, data in self.rig.written_files().items():
                    self.assertNotIn(secret.encode(), data, path)
        r = self.rig.run(["-cmd"], stdin="1\n1\n")
        self.assertIn("DBOPEN:Fail !!![0] \n", r.err)


class QueryTest(StandinCase):
    def test_one_query_in_both_modes(self):
        self.settings()
        for mode in (DB_MODE, COMMAND_MODE):
            for typed, shown, value in (("select 7 from dual", "select 7 from dual", "7"),
                                        ("sel", "select 1 from dual", "1")):
                with self.subTest(mode=mode, query=typed):
                    r = run_past_login_timeouts(self.rig, ["-tdd", "query"],
                                                "%s\n%s\n" % (mode, typed))
                    self.assertEqual(r.status, 0, r.err)
                    self.assertIn("Query    : %s\nresult : %s\n" % (shown, value), r.out)
        r = self.rig.run(["-tdd", "query"], stdin="0\nselect nothing from nowhere\n")
        self.assertIn("DB Query fail\n", r.out)
        r = self.rig.run(["-tdd", "query"], stdin="quit\n")
        self.assertNotIn("Query    :", r.out)

    def test_command_file_leaves_the_user_query_files_alone(self):
        self.settings()
        folder = self.rig.path("cmdmode_sql")
        os.makedirs(folder, exist_ok=True)
        # The file of a user-query definition (id 100) waiting for its run.
        kept = os.path.join(folder, "100.sql")
        with open(kept, "w") as f:
            f.write("select 100 from dual;\n")
        before = sorted(os.listdir(folder))
        r = self.rig.run(["-tdd", "query"], stdin="1\nselect 5 from dual\n")
        self.assertIn("result : 5\n", r.out)
        self.assertEqual(sorted(os.listdir(folder)), before)
        with open(kept) as f:
            self.assertEqual(f.read(), "select 100 from dual;\n")


class CollectionTest(StandinCase):
    def collect(self, number, collect_type):
        r = run_past_login_timeouts(self.rig, ["-cmd"], "%d\n%s\n" % (number, collect_type))
        self.assertEqual(r.status, 0, r.err)
        self.assertNotIn("DBOPEN:Fail", r.err)
        return r

    def test_every_monitor_prints_its_table(self):
        self.settings()
        for collect_type in ("1", "2"):  # 1 database, 2 command mode
            for number, (name, title, row) in MONITORS.items():
                with self.subTest(type=collect_type, monitor=name):
                    state = self.rig.path("altirep.out")
                    if number == 9:
                        # The replication table shows changes only: a stored status that
                        # differs from the database's.
                        self.collect(9, collect_type)
                        with open(state) as f:
                            text = f.read()
                        with open(state, "w") as f:
                            f.write(text.replace(" RUN ", " STOP "))
                    if number == 8 and os.path.exists(self.rig.path("altiparam.out")):
                        os.remove(self.rig.path("altiparam.out"))  # a first run shows them all
                    r = self.collect(number, collect_type)
                    # The banners go to standard output, the monitor's table to standard error.
                    start = "#" * 25 + " Start Collect %s " % name + "#" * 25 + "\n"
                    end = "#" * 25 + " End Collect %s " % name + "#" * 25 + "\n"
                    self.assertIn(start, r.out, r.err)
                    self.assertIn(end, r.out, r.err)
                    self.assertLess(r.out.index(start), r.out.index(end))
                    self.assertNotIn("Collect", r.err)
                    self.assertIn(title, r.err)
                    for other, (_, other_title, _) in MONITORS.items():
                        if other != number:
                            self.assertNotIn(other_title, r.err)
                    if number == 7 and collect_type == "1":
                        continue  # the stand-in cannot run the lock statement of database mode
                    self.assertRegex(r.err, row)
        self.assertTrue(os.path.exists(self.rig.path("cmdmode_sql/velmar_df.sql")))


if __name__ == "__main__":
    unittest.main()
