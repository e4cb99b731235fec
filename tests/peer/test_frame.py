import socket
import unittest

from velmar_peer.frame import FrameError, decode_frame, encode_frame, pad_length
from velmar_peer.link import Link

# 10001 = 0x2711, 17001 = 0x4269
GOLDEN_EMPTY_10001 = bytes.fromhex(
    "62382060" "00000000" "00002711" "00000000"
    "00000000" "00000060" "00000000" "00000001") + bytes(96)


class FrameEncodingTest(unittest.TestCase):
    def test_message_without_body_is_header_and_96_pad_bytes(self):
        self.assertEqual(encode_frame(10001, 0, 1), GOLDEN_EMPTY_10001)

    def test_header_words_are_big_endian(self):
        frame = encode_frame(10005, 17001, 0x01020304, b"\xaa" * 5)
        self.assertEqual(frame[:32].hex(),
                         "62382060" "00000000" "00002715" "00004269"
                         "00000005" "0000005b" "00000000" "01020304")
        self.assertEqual(frame[32:37], b"\xaa" * 5)
        self.assertEqual(frame[37:], bytes(91))

    def test_padding_to_whole_128_byte_messages(self):
        # body length -> (message length, pad length)
        cases = {0: (128, 96), 1: (128, 95), 95: (128, 1), 96: (128, 0),
                 97: (256, 127), 224: (256, 0), 225: (384, 127), 5000: (5120, 88)}
        for body_len, (total, pad) in cases.items():
            with self.subTest(body_len=body_len):
                self.assertEqual(pad_length(body_len), pad)
                frame = encode_frame(1, 0, 1, b"\x01" * body_len)
                self.assertEqual(len(frame), total)
                self.assertEqual(int.from_bytes(frame[16:20], "big"), body_len)
                self.assertEqual(int.from_bytes(frame[20:24], "big"), pad)

    def test_decode_gives_back_code_sub_body(self):
        frame = decode_frame(encode_frame(7, 8, 3, b"xyz"), expected_seq=3)
        self.assertEqual((frame.code, frame.sub, frame.seq, frame.body), (7, 8, 3, b"xyz"))
        self.assertEqual(frame.pad, bytes(93))


class FrameCheckTest(unittest.TestCase):
    def test_broken_messages_are_refused(self):
        good = encode_frame(1, 0, 1, b"ab")
        cases = {
            "wrong magic": (encode_frame(1, 0, 1, magic=0x62382061), 1),
            "sequence starting at 0": (encode_frame(1, 0, 0), 1),
            "skipped sequence": (encode_frame(1, 0, 3), 2),
            "negative body length": (encode_frame(1, 0, 1, body_len=0xFFFFFFFF), 1),
            "negative pad length": (encode_frame(1, 0, 1, pad_len=0x80000000), 1),
            "over the limit": (encode_frame(1, 0, 1, body_len=5048576, pad_len=96), 1),
            "ragged message": (encode_frame(1, 0, 1, b"ab", pad_len=10, pad_bytes=10), 1),
            "truncated": (good[:-16], 1),
            "trailing bytes": (good + bytes(128), 1),
            "reserved word 1": (encode_frame(1, 0, 1, word1=1), 1),
            "reserved word 6": (encode_frame(1, 0, 1, word6=1), 1),
            "non-zero pad": (good[:-1] + b"\x01", 1),
        }
        for name, (data, seq) in cases.items():
            with self.subTest(name), self.assertRaises(FrameError):
                decode_frame(data, expected_seq=seq)

    def test_lenient_mode_accepts_reserved_words_and_pad(self):
        frame = decode_frame(encode_frame(1, 0, 1, word1=9)[:-1] + b"\x07", 1, strict=False)
        self.assertEqual(frame.code, 1)


class SequenceTest(unittest.TestCase):
    def test_each_direction_numbers_its_messages_from_one(self):
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        left, right = Link(a), Link(b)
        for n in (1, 2, 3):
            sent = left.send_frame(100 + n, 0, b"q")
            self.assertEqual(sent[28:32], n.to_bytes(4, "big"))
            got = right.recv_frame()
            self.assertEqual((got.code, got.seq), (100 + n, n))
            if n < 3:  # the other direction lags by one message
                back = right.send_frame(200 + n, 0)
                self.assertEqual(back[28:32], n.to_bytes(4, "big"))
                self.assertEqual(left.recv_frame().seq, n)

    def test_out_of_order_sequence_fails(self):
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        Link(a).send_frame(1, 0, seq=2)
        with self.assertRaises(FrameError):
            Link(b).recv_frame()

    def test_close_between_messages_reads_none_and_inside_one_fails(self):
        for sent, closed_cleanly in ((b"", True), (encode_frame(1, 0, 1), True),
                                     (encode_frame(1, 0, 1)[:16], False),
                                     (encode_frame(1, 0, 1)[:64], False)):
            a, b = socket.socketpair()
            self.addCleanup(b.close)
            a.sendall(sent)
            a.close()
            link = Link(b)
            with self.subTest(sent=len(sent)):
                if not closed_cleanly:
                    self.assertRaises(FrameError, link.recv_frame)
                    continue
                if sent:
                    self.assertEqual(link.recv_frame().code, 1)
                self.assertIsNone(link.recv_frame())

    def test_two_messages_in_one_write_read_as_two(self):
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        a.sendall(encode_frame(1, 5, 1, b"one") + encode_frame(5, 0, 2))
        link = Link(b)
        self.assertEqual(link.recv_frame().body, b"one")
        self.assertEqual(link.recv_frame().code, 5)


if __name__ == "__main__":
    unittest.main()
