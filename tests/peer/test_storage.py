import io
import json
import unittest

from velmar_peer import show, storage
from velmar_peer.alerts import RECORD_KINDS, decode_record
from velmar_peer.fields import FieldWriter
from velmar_peer.requests import exchange_of

COLLECTED = 1797241770


def datafile_body(name=b"/data/big001.dbf"):
    w = FieldWriter().put_int(9).put_string(name)
    for size in (2 ** 33, 2 ** 42, 2 ** 32 + 1, 5 * 2 ** 40):
        w.put_int64(size)
    return w.put_int(1).put_int(77).put_int(2).put_int(COLLECTED).body()


def memstat_body():
    w = FieldWriter().put_string(b"Query_Execute").put_int64(104857600).put_int64(1200)
    return w.put_int64(209715200).put_float(13.96875).put_int(COLLECTED).body()


def memts_body(text=b"OFFLINE, ONLINE"):
    w = FieldWriter().put_int(0).put_int(1).put_int64(4194304).put_int64(4294967296)
    w.put_int64(4194304).put_double(4194304.0)
    for n in (128, 16, 0, 0, 3200, 128):
        w.put_int64(n)
    return w.put_int(3).put_string(text).put_int(COLLECTED).body()


class DecodeTest(unittest.TestCase):
    def test_each_layout_takes_its_whole_record(self):
        cases = [
            ("datafile", datafile_body(),
             {"spaceid": 9, "maxsize": 2 ** 42, "currsize": 5 * 2 ** 40, "autoextend": 1,
              "iocount": 77, "collected": COLLECTED}),
            ("memstat", memstat_body(),
             {"name": "Query_Execute", "max_total_size": 209715200, "usage": 13.96875}),
            ("memts", memts_body(),
             {"maxsize": 4294967296, "dbfile_size": 4194304.0, "space_status": 3,
              "status_text": "OFFLINE, ONLINE", "collected": COLLECTED}),
        ]
        for kind, body, want in cases:
            with self.subTest(kind=kind):
                values, problems = decode_record(RECORD_KINDS[kind], body)
                self.assertEqual(problems, [])
                for name, value in want.items():
                    self.assertEqual(values[name], value, name)
                _, short = decode_record(RECORD_KINDS[kind], body[:-2])
                self.assertTrue(short)
                _, long_ = decode_record(RECORD_KINDS[kind], body + b"\0\0\0\0")
                self.assertEqual(long_, ["4 bytes after the last field"])

    def test_texts_at_the_agents_field_size_are_problems(self):
        _, problems = decode_record(RECORD_KINDS["datafile"], datafile_body(b"x" * 256))
        self.assertEqual(problems, ["name: 256 bytes, at most 255 allowed"])
        _, problems = decode_record(RECORD_KINDS["memts"], memts_body(b"y" * 127))
        self.assertEqual(problems, [])


class ShowTest(unittest.TestCase):
    def test_the_script_asks_for_the_three_snapshots_by_record_kind(self):
        steps = [s for s in show.session_script() if s.get("records") in storage.STORAGE_RECORDS]
        self.assertEqual([(s["sub"], s["records"]) for s in steps],
                         [(17002, "memstat"), (17005, "memts"), (17006, "datafile")])
        for step in steps:
            self.assertEqual(exchange_of(step).code, 10005)

    def test_a_cycle_shows_the_rows_as_tables(self):
        values, _ = decode_record(RECORD_KINDS["memts"], memts_body())
        events = [{"event": "registration", "fields": {"CONF": 0}, "problems": []},
                  {"event": "frame", "code": 1, "record": values},
                  {"event": "frame", "code": 5},
                  {"event": "reply", "request": 10005, "sub": 17005, "codes": [1, 5]},
                  {"event": "reply", "request": 10005, "sub": 17006, "codes": [5]},
                  {"event": "session_end", "ok": True}]
        out = io.StringIO()
        show.show_tables([json.dumps(dict(e, session=1)) for e in events], out)
        text = out.getvalue()
        self.assertIn("Memory tablespaces (10005/17005): 1 record, ended by 5 END", text)
        self.assertIn("OFFLINE, ONLINE", text)
        self.assertIn("4294967296", text)
        self.assertIn("Datafiles (10005/17006): 0 records, ended by 5 END", text)


if __name__ == "__main__":
    unittest.main()
