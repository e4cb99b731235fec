"""The 10007 record of user-query response times, decoded from bytes packed by
hand from its wire table."""

import struct
import unittest

from velmar_peer.script import RECORD_KINDS
from velmar_peer.userquery import QUERY_FIELDS, decode_query, query_table


class DecodeQueryTest(unittest.TestCase):
    def test_alert_id_and_response_time(self):
        body = struct.pack(">qf", (1 << 40) + 42, 1234.5)
        values, problems = decode_query(body)
        self.assertEqual(values, {"alertid": (1 << 40) + 42, "value": 1234.5})
        self.assertEqual(problems, [])

    def test_short_and_long_bodies_are_problems(self):
        cases = [
            (struct.pack(">q", 7), ["body ends inside value"]),
            (struct.pack(">qfi", 7, 1.0, 0), ["4 bytes after the last field"]),
        ]
        for body, want in cases:
            with self.subTest(length=len(body)):
                self.assertEqual(decode_query(body)[1], want)

    def test_script_steps_name_the_record_kind(self):
        self.assertIs(RECORD_KINDS["query"], QUERY_FIELDS)
        self.assertIn("alert", RECORD_KINDS)

    def test_table_lists_every_record(self):
        lines = query_table([{"alertid": 42, "value": 1200.0}, {"alertid": 43, "value": 0.0}])
        self.assertEqual(len(lines), 3)
        self.assertIn("1200.0", lines[1])


if __name__ == "__main__":
    unittest.main()
