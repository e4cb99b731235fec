import os
import struct
import unittest

from velmar_peer import probe


def reference_checksum(data):
    """RFC 1071 spelled out: add big-endian 16-bit words one at a time with
    an end-around carry after each, an odd byte as the high half of a last
    word, and complement."""
    total = 0
    for i in range(0, len(data), 2):
        word = data[i] << 8 | (data[i + 1] if i + 1 < len(data) else 0)
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def little_endian_checksum(data):
    """The same sum taken over little-endian words, as a little-endian host
    adds the bytes where they lie; RFC 1071 says the result, stored in host
    order, gives the same bytes."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("<%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return struct.pack("<H", ~total & 0xFFFF)


def ones_sum(data):
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


class ChecksumTest(unittest.TestCase):
    def test_rfc1071_worked_example(self):
        # RFC 1071 section 3: the sum of 0001 f203 f4f5 f6f7 is ddf2.
        data = bytes.fromhex("0001f203f4f5f6f7")
        self.assertEqual(probe.inet_checksum(data), ~0xDDF2 & 0xFFFF)

    def test_agrees_with_references_for_every_length(self):
        for length in list(range(0, 70)) + [1499, 1500]:
            data = os.urandom(length)
            with self.subTest(length=length):
                want = reference_checksum(data)
                self.assertEqual(probe.inet_checksum(data), want)
                self.assertEqual(little_endian_checksum(data), struct.pack(">H", want))

    def test_carries_fold_until_none_is_left(self):
        self.assertEqual(probe.inet_checksum(b"\xff\xff" * 3), 0)
        self.assertEqual(probe.inet_checksum(b"\xff\xff\x00\x01"), 0xFFFE)
        self.assertEqual(probe.inet_checksum(b""), 0xFFFF)

    def test_odd_last_byte_is_the_high_half_of_a_word(self):
        self.assertEqual(probe.inet_checksum(b"\x12"), ~0x1200 & 0xFFFF)


class ProbeLayoutTest(unittest.TestCase):
    def test_probe_bytes(self):
        opaque = bytes(range(32))
        data = probe.build_probe(200, opaque, 0x01020304, b"\xaa\xbb")
        self.assertEqual(len(data), 48)
        self.assertEqual(data[:8].hex(), "62382060" "000000c8")
        self.assertEqual(data[8:40], opaque)
        self.assertEqual(data[40:44].hex(), "01020304")
        self.assertEqual(data[46:], b"\xaa\xbb")
        # A probe with its checksum in place sums to all ones.
        self.assertEqual(ones_sum(data), 0xFFFF)
        zeroed = data[:44] + b"\0\0" + data[46:]
        self.assertEqual(data[44:46], struct.pack(">H", reference_checksum(zeroed)))

    def test_parse_reports_fields_and_checks(self):
        data = probe.build_probe(1, bytes(32), 7, b"\x01\x02")
        got = probe.parse_probe(data)
        self.assertEqual((got["magic_ok"], got["msg"], got["value"], got["tail"], got["checksum_ok"]),
                         (True, 1, 7, "0102", True))
        bad = bytearray(data)
        bad[20] ^= 0x40
        self.assertFalse(probe.parse_probe(bytes(bad))["checksum_ok"])
        self.assertFalse(probe.parse_probe(data[:47])["checksum_ok"])
        other = probe.build_probe(1, magic=probe.MAGIC ^ 1)
        self.assertEqual(probe.parse_probe(other)["magic_ok"], False)
        self.assertTrue(probe.parse_probe(other)["checksum_ok"])

    def test_resize_keeps_the_checksum_right_for_what_is_sent(self):
        data = probe.build_probe(1, os.urandom(32), 9, b"\x00\x05")
        longer = probe.resize(data, 49)
        self.assertEqual(longer[:48], data)  # a zero byte added changes no sum
        self.assertEqual(longer[48:], b"\0")
        shorter = probe.resize(data, 47)
        self.assertEqual(len(shorter), 47)
        self.assertEqual(ones_sum(shorter + b"\0"), 0xFFFF)
        self.assertEqual(probe.resize(data, 10), data[:10])

    def test_unchanged_ignores_message_and_checksum_only(self):
        sent = probe.build_probe(200, os.urandom(32), 3, b"\x10\x20")
        answer = probe.build_probe(1, sent[8:40], 3, b"\x10\x20")
        self.assertTrue(probe.unchanged_from(sent, answer))
        for index in (0, 8, 39, 40, 43, 46, 47):
            changed = bytearray(answer)
            changed[index] ^= 1
            with self.subTest(index=index):
                self.assertFalse(probe.unchanged_from(sent, bytes(changed)))
        self.assertFalse(probe.unchanged_from(sent, answer + b"\0"))


if __name__ == "__main__":
    unittest.main()
