import unittest

from velmar_peer import lockts, show
from velmar_peer.fields import FieldWriter, read_fields

COLLECTED = 1797241770


def tablespace_body(state=0x81, type_=9, usage=12.5):
    w = FieldWriter().put_int(5).put_string(b"ODD_TYPE").put_int(state).put_int(2)
    w.put_int64(2 ** 33).put_int(64).put_int64(500).put_int(8192).put_int(3).put_int(type_)
    w.put_float(usage).put_string(b"OFFLINE, DROPPED").put_string(b"").put_int(COLLECTED)
    return w.body()


def lock_body(tx, first_update, statement):
    w = FieldWriter().put_int64(tx).put_int64(1001).put_int(first_update).put_int64(-1)
    return w.put_string(statement).put_int(COLLECTED).body()


def decode(body, sub):
    """The record as the manager decodes it with the script's kinds, which
    must take the whole body."""
    step = next(s for s in show.session_script() if s.get("sub") == sub)
    fields = read_fields(body, step["decode"] + ["rest"])
    assert fields[-1] == ["bytes", ""], "bytes left after the record"
    return fields[:-1]


class LockTsTest(unittest.TestCase):
    def test_tablespace_row_is_decoded_whole_and_shown(self):
        record = decode(tablespace_body(), lockts.TABLESPACES)
        self.assertEqual(record[4], ["int64", 2 ** 33])
        self.assertEqual(record[10], ["float", 12.5])
        lines = show.answer_lines(10005, lockts.TABLESPACES, [1, 5], [record])
        self.assertTrue(lines[0].startswith("Tablespaces (10005/17004): 1 record,"))
        self.assertIn("ODD_TYPE", lines[3])
        self.assertIn("OFFLINE, DROPPED", lines[3])
        self.assertIn("12.50", lines[3])
        self.assertIn(show.clock(COLLECTED), lines[3])

    def test_lock_rows_show_times_and_cut_statements(self):
        rows = [decode(lock_body(2 ** 40, 0, b"REMOTE TX_ID 88001"), lockts.LOCKS),
                decode(lock_body(1002, COLLECTED - 100, b"UPDATE t SET " + b"x = 1, " * 20),
                       lockts.LOCKS)]
        lines = show.answer_lines(10005, lockts.LOCKS, [1, 1, 5], rows)
        self.assertTrue(lines[0].startswith("Locks (10005/17007): 2 records"))
        self.assertIn(str(2 ** 40), lines[3])
        self.assertIn("REMOTE TX_ID 88001", lines[3])
        self.assertIn(" - ", lines[3])  # no first update
        self.assertIn(show.clock(COLLECTED - 100), lines[4])
        self.assertIn("...", lines[4])


if __name__ == "__main__":
    unittest.main()
