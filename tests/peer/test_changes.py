import unittest

from velmar_peer import changes, show
from velmar_peer.fields import FieldWriter, read_fields

COLLECTED = 1797241770


def param_body(index, name, value1, change, min_text=b"1"):
    w = FieldWriter().put_int(index).put_string(name).put_string(min_text).put_string(b"9")
    w.put_string(value1).put_string(b"-").put_string(b"-")
    return w.put_int(change).put_int(COLLECTED).body()


def rep_body(name, status, change, gap=2 ** 40):
    w = FieldWriter().put_string(name).put_string(status).put_string(b"10.0.0.1").put_int(35001)
    w.put_string(b"10.0.0.2").put_int(35000).put_int64(gap)
    return w.put_int(change).put_int(COLLECTED).body()


def decoded(sub, body):
    step = next(s for s in show.session_script() if s.get("sub") == sub)
    fields = read_fields(body, step["decode"] + ["rest"])
    assert fields[-1] == ["bytes", ""], "bytes left after the row"
    return fields[:-1]


class DecodeTest(unittest.TestCase):
    def test_rows_decode_by_name_without_problems(self):
        values, problems = changes.decode_row(changes.PARAM, param_body(3, b"PORT_NO", b"20300", 1))
        self.assertEqual(problems, [])
        self.assertEqual(values, {"index": 3, "name": "PORT_NO", "min": "1", "max": "9",
                                  "value1": "20300", "value2": "-", "value3": "-",
                                  "change": 1, "collected": COLLECTED})
        values, problems = changes.decode_row(changes.REP, rep_body(b"REP_B", b"", 0))
        self.assertEqual(problems, [])
        self.assertEqual(values["status"], "")
        self.assertEqual(values["gap"], 2 ** 40)
        self.assertEqual(values["peer_port"], 35000)

    def test_a_text_at_its_field_size_and_a_short_body_are_problems(self):
        _, problems = changes.decode_row(changes.REP, rep_body(b"R" * 64, b"RUN", 0))
        self.assertEqual(problems, ["name: 64 bytes, at most 63 allowed"])
        _, problems = changes.decode_row(changes.PARAM, param_body(1, b"A", b"1", 0)[:-4])
        self.assertEqual(problems, ["body ends inside collected"])


class ShowTest(unittest.TestCase):
    def test_changed_rows_are_marked_and_counted(self):
        records = [decoded(changes.PARAM, param_body(1, b"PORT_NO", b"20300", 0)),
                   decoded(changes.PARAM, param_body(2, b"MAX_CLIENT", b"2000", 1))]
        lines = show.answer_lines(10005, changes.PARAM, [1, 1, 5], records)
        self.assertEqual(lines[0],
                         "Parameters (10005/17008): 2 records, ended by 5 END, 1 changed (*)")
        row = next(line for line in lines if "MAX_CLIENT" in line)
        self.assertTrue(row.strip().startswith("*"))
        self.assertIn("2000", row)

    def test_unknown_status_and_an_answer_without_rows(self):
        records = [decoded(changes.REP, rep_body(b"REP_B", b"", 1))]
        lines = show.answer_lines(10005, changes.REP, [1, 5], records)
        self.assertIn("(unknown)", lines[-1])
        self.assertIn("10.0.0.1:35001", lines[-1])
        self.assertEqual(show.answer_lines(10005, changes.REP, [5], []),
                         ["Replication (10005/17009): 0 records, ended by 5 END, nothing changed"])


if __name__ == "__main__":
    unittest.main()
