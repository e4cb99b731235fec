import unittest

from velmar_peer.fields import FieldReader, FieldWriter, build_body, read_fields


class FieldEncodingTest(unittest.TestCase):
    def test_every_kind_has_its_golden_bytes(self):
        cases = [
            (["int32", 5], "00000005"),
            (["int32", -2], "fffffffe"),
            (["int32", (1 << 32) + 7], "00000007"),  # the low 32 bits of the value
            (["uint32", 0xFFFFFFFF], "ffffffff"),
            (["float", 1.5], "3fc00000"),
            (["float", -2.0], "c0000000"),
            (["double", 1.5], "3ff8000000000000"),
            (["double", -0.1], "bfb999999999999a"),
            (["int64", -2], "fffffffffffffffe"),
            (["int64", 0x0102030405060708], "0102030405060708"),
            (["uint64", 0xFFFFFFFFFFFFFFFF], "ffffffffffffffff"),
            (["bytes", "00ff10"], "00ff10"),
            (["bytes", ""], ""),
            (["string", "abc"], "00000003616263"),
            (["string", ""], "00000000"),
            (["null_string"], ""),
            (["string_hex", "c7d1b1db"], "00000004c7d1b1db"),
            (["string", "abcd", 5], "0000000461626364"),  # limit - 1 bytes: whole
            (["string", "abcde", 5], "0000000461626364"),  # limit bytes: cut to limit - 1
            (["string", "abc", 0], ""),  # no room at all: nothing, not even a length
            (["string", "", 1], "00000000"),
        ]
        for form, want in cases:
            with self.subTest(form=form):
                self.assertEqual(build_body([form]).hex(), want)

    def test_fields_follow_each_other_in_put_order(self):
        body = build_body([["int32", 1], ["null_string"], ["string", "xy"], ["int64", 3]])
        self.assertEqual(body.hex(), "00000001" "000000027879" "0000000000000003")

    def test_bad_field_forms_are_refused(self):
        for form in (["int32"], ["int32", "5"], ["int32", True], ["float", None],
                     ["bytes", "0"], ["nosuch", 1], []):
            with self.subTest(form=form), self.assertRaises(ValueError):
                build_body([form])


class FieldReaderTest(unittest.TestCase):
    def test_reads_back_what_the_writer_wrote(self):
        w = FieldWriter()
        w.put_int(-7).put_float(0.25).put_double(1e300).put_int64(-(1 << 40))
        w.put_string(b"text").put_string(None).put_string(b"").put_bytes(b"\x01\x02")
        r = FieldReader(w.body())
        self.assertEqual(r.get_int(), -7)
        self.assertEqual(r.get_float(), 0.25)
        self.assertEqual(r.get_double(), 1e300)
        self.assertEqual(r.get_int64(), -(1 << 40))
        self.assertEqual(r.get_string(), b"text")
        self.assertEqual(r.get_string(), b"")
        self.assertEqual(r.get_bytes(2), b"\x01\x02")
        self.assertEqual(r.remaining(), 0)

    def test_numbers_past_the_body_read_zero_and_keep_the_position(self):
        r = FieldReader(bytes.fromhex("000102"))
        for get in (r.get_int, r.get_float, r.get_double, r.get_int64):
            self.assertEqual(get(), 0)
            self.assertEqual(r.pos, 0)
        self.assertEqual(r.get_bytes(8), bytes.fromhex("000102"))
        self.assertEqual(r.get_bytes(1), b"")

    def test_string_claiming_more_than_the_body_ends_it(self):
        r = FieldReader(bytes.fromhex("7fffffff" "6162"))
        self.assertEqual(r.get_string(), b"ab")
        self.assertEqual(r.get_int(), 0)
        self.assertEqual(r.get_string(), b"")

    def test_negative_string_length_reads_empty(self):
        r = FieldReader(bytes.fromhex("ffffffff" "00000009"))
        self.assertEqual(r.get_string(), b"")
        self.assertEqual(r.get_int(), 9)

    def test_long_string_in_small_buffer_keeps_the_next_field_readable(self):
        body = build_body([["string", "abcdefgh"], ["int32", 42]])
        r = FieldReader(body)
        self.assertEqual(r.get_string(size=4), b"abc")
        self.assertEqual(r.get_int(), 42)
        r = FieldReader(body)
        self.assertEqual(r.get_string(size=9), b"abcdefgh")

    def test_decode_list_gives_json_pairs(self):
        body = build_body([["int32", -1], ["string", "hi"], ["string_hex", "ff"],
                           ["float", 2.5], ["bytes", "0a0b"], ["double", float("nan")]])
        got = read_fields(body, ["int32", "string", "string", "float", "bytes:2", "double", "rest"])
        self.assertEqual(got, [["int32", -1], ["string", "hi"], ["string_hex", "ff"],
                               ["float", 2.5], ["bytes", "0a0b"], ["double", "nan"],
                               ["bytes", ""]])


if __name__ == "__main__":
    unittest.main()
