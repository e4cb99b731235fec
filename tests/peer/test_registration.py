import struct
import unittest

from fake_agent import DEFAULT_REGISTRATION, registration_body, text
from velmar_peer.registration import FIELDS, decode_registration


class RegistrationDecodeTest(unittest.TestCase):
    def test_every_field_in_wire_order(self):
        fields, problems = decode_registration(registration_body(DBID=1 << 40, MGRIP2="::1"))
        self.assertEqual(problems, [])
        self.assertEqual(list(fields), [name for name, _, _ in FIELDS])
        self.assertEqual(fields, dict(DEFAULT_REGISTRATION, DBID=1 << 40, MGRIP2="::1"))

    def test_golden_start_of_body(self):
        body = registration_body(SESSTYPE=2, DBID=-1, USERID="ab")
        self.assertEqual(body[:18].hex(), "00000002" "ffffffffffffffff" "00000002" "6162")
        fields, _ = decode_registration(body)
        self.assertEqual((fields["SESSTYPE"], fields["DBID"], fields["USERID"]), (2, -1, "ab"))

    def test_unsigned_fields_above_the_signed_range(self):
        fields, problems = decode_registration(
            registration_body(UPTIME=0xFFFFFFFF, SENDTIME=0x80000000))
        self.assertEqual((fields["UPTIME"], fields["SENDTIME"]), (0xFFFFFFFF, 0x80000000))
        self.assertEqual(problems, [])

    def test_texts_at_the_limit_and_over_it(self):
        cases = [("USERID", 31, False), ("USERID", 32, True), ("HOST", 64, True),
                 ("DBNAME", 127, False), ("DBNAME", 128, True)]
        for name, length, reported in cases:
            with self.subTest(name=name, length=length):
                _, problems = decode_registration(registration_body(**{name: "x" * length}))
                self.assertEqual(any(p.startswith(name + ":") for p in problems), reported,
                                 problems)

    def test_fixed_values_are_checked(self):
        cases = {"DBTYPE": 5, "ALERT": 1, "VER": "7.1", "BUILD": 1025, "FILE": "other",
                 "RESERVED_TEXT": "x", "RESERVED_INT": 0, "SESSTYPE": 3, "CONF": 2}
        for name, value in cases.items():
            with self.subTest(name=name):
                _, problems = decode_registration(registration_body(**{name: value}))
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(name), problems)

    def test_short_and_long_bodies(self):
        body = registration_body()
        fields, problems = decode_registration(body[:-2])
        self.assertEqual(problems, ["body ends inside SENDTIME"])
        self.assertNotIn("SENDTIME", fields)
        self.assertEqual(decode_registration(body + b"\0")[1], ["1 bytes after the last field"])
        # A text whose length runs past the end stops the decoding there.
        cut = struct.pack(">iq", 1, 0) + struct.pack(">i", 100) + b"abc"
        fields, problems = decode_registration(cut)
        self.assertEqual(list(fields), ["SESSTYPE", "DBID"])
        self.assertEqual(problems, ["body ends inside USERID"])
        self.assertEqual(decode_registration(b"")[1], ["body ends inside SESSTYPE"])

    def test_negative_text_length_is_a_short_body(self):
        body = struct.pack(">iq", 1, 0) + struct.pack(">i", -1) + registration_body()[16:]
        self.assertEqual(decode_registration(body)[1], ["body ends inside USERID"])

    def test_text_that_is_not_utf8_comes_as_hex(self):
        fields, _ = decode_registration(registration_body(HOST=b"\xc7\xd1"))
        self.assertEqual(fields["HOST"], {"hex": "c7d1"})

    def test_text_helper_is_length_then_bytes(self):
        self.assertEqual(text("abc").hex(), "00000003616263")


if __name__ == "__main__":
    unittest.main()
