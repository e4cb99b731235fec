import io
import json
import os
import tempfile
import unittest

from velmar_peer import show
from velmar_peer.fields import FieldWriter, read_fields
from velmar_peer.requests import exchange_of

COLLECTED = 1797241770


def stat_body():
    """A statistics record in wire order: counter n holds n, then the floats,
    the task-state counts 36 to 41, the hit ratio and the collection time."""
    w = FieldWriter()
    for n in range(1, 34):
        w.put_int64(n if n != 17 else 2 ** 40)
    w.put_float(12.5).put_float(3.25)
    for n in range(36, 42):
        w.put_int(n)
    return w.put_float(97.5).put_int(COLLECTED).body()


def session_body(statement, state=b"SERVICE"):
    w = FieldWriter().put_int(7).put_string(state).put_string(b"batch").put_int(5)
    w.put_string(b"APPUSER").put_int(0).put_string(statement)
    return w.put_int64(4294967301).put_int(COLLECTED).body()


def decode(body, sub):
    """The record as the manager decodes it with the script's kinds, which
    must take the whole body."""
    step = next(s for s in show.session_script() if s.get("sub") == sub)
    fields = read_fields(body, step["decode"] + ["rest"])
    assert fields[-1] == ["bytes", ""], "bytes left after the record"
    return fields[:-1]


def cell(lines, label):
    """The last cell of the table row with this label."""
    line = next(line for line in lines if line.strip().startswith(label + " "))
    return line.rsplit("|", 1)[1].strip()


class ScriptTest(unittest.TestCase):
    def test_one_session_asks_configuration_then_statistics_then_sessions(self):
        steps = show.session_script()
        self.assertEqual([(s["request"], s.get("sub", 0)) for s in steps[:3]],
                         [(10002, 0), (10005, 17001), (10005, 17003)])
        self.assertEqual(sorted(s.get("sub", 0) for s in steps[3:]),
                         [17002, 17004, 17005, 17006, 17007, 17008, 17009])
        self.assertEqual(exchange_of(steps[0]).then, [{"code": 5, "sub": 0}])
        self.assertEqual(len(steps[1]["decode"]), 43)  # the active-session count is not sent


class TableTest(unittest.TestCase):
    def test_statistics_values_stand_in_their_named_rows(self):
        lines = show.statistics_table([decode(stat_body(), show.SYSSTAT)])
        self.assertEqual(cell(lines, "logon current"), "1")
        self.assertEqual(cell(lines, "write redo log bytes"), "%d" % 2 ** 40)
        self.assertEqual(cell(lines, "locks released"), "33")
        self.assertEqual(cell(lines, "CPU %"), "12.50")
        self.assertEqual(cell(lines, "memory %"), "3.25")
        self.assertEqual(cell(lines, "waiting sessions"), "36")
        self.assertEqual(cell(lines, "unknown-state sessions"), "41")
        self.assertEqual(cell(lines, "buffer hit ratio %"), "97.50")
        self.assertEqual(cell(lines, "collection time"), show.clock(COLLECTED))
        self.assertEqual(len(lines), 2 + 43)

    def test_session_texts_in_euc_kr_are_shown_and_long_statements_cut(self):
        korean = "세션 초기화"
        rows = [decode(session_body(korean.encode("euc_kr")), show.SESSIONS),
                decode(session_body(b"SELECT " + b"x, " * 40 + b"y FROM t"), show.SESSIONS)]
        lines = show.sessions_table(rows)
        self.assertIn(korean, lines[2])
        self.assertIn("4294967301", lines[2])
        self.assertIn("SELECT x, x,", lines[3])
        self.assertIn("...", lines[3])
        self.assertNotIn("y FROM t", lines[3])


def session_events(number, conf, stat_records):
    fields = {"SESSTYPE": 1, "DBID": 0, "HOST": {"hex": "c7d1"}, "CONF": conf,
              "SENDTIME": COLLECTED}
    events = [{"event": "accept", "peer": "127.0.0.1"},
              {"event": "registration", "fields": fields, "problems": []},
              {"event": "login", "code": 1, "values": {"cycle": 10, "myid": 1,
                                                       "mgrversion": 7.0}},
              {"event": "reply", "request": 10002, "sub": 0, "codes": []}]
    for _ in range(stat_records):
        events.append({"event": "frame", "code": 1,
                       "fields": decode(stat_body(), show.SYSSTAT)})
    events += [{"event": "frame", "code": 5},
               {"event": "reply", "request": 10005, "sub": 17001,
                "codes": [1] * stat_records + [5]},
               {"event": "session_end", "ok": True}]
    return [json.dumps(dict(e, session=number, t=0.5)) for e in events]


class EventsTest(unittest.TestCase):
    def test_sessions_are_shown_as_they_end_and_the_cycles_stop_the_tables(self):
        lines = ["PORT 4567"] + session_events(1, 1, 0) + session_events(2, 0, 2) \
            + session_events(3, 0, 1)
        out = io.StringIO()
        with tempfile.TemporaryDirectory() as tmp:
            port_file = os.path.join(tmp, "port")
            self.assertTrue(show.show_tables(lines, out, cycles=1, port_file=port_file))
            with open(port_file) as f:
                self.assertEqual(f.read(), "4567\n")
        text = out.getvalue()
        self.assertIn("Session 1: first configuration", text)
        self.assertIn("Cycle 1 (session 2)", text)
        self.assertNotIn("session 3", text)
        self.assertIn("System statistics (10005/17001): 0 records, ended by 5 END", text)
        self.assertIn("System statistics (10005/17001): 2 records, ended by 5 END", text)
        self.assertIn("record 2", text)
        self.assertIn("한", text)  # a host name in EUC-KR bytes

    def test_events_that_end_before_the_cycles_are_a_failure(self):
        out = io.StringIO()
        self.assertFalse(show.show_tables(session_events(1, 1, 0), out, cycles=1))
        self.assertTrue(show.show_tables(session_events(1, 1, 0), io.StringIO()))


if __name__ == "__main__":
    unittest.main()
