import tempfile
import unittest

from support import random_secrets, write_key_file
from velmar_peer.keyfile import KeyFileError, link_secrets, parse_key_lines, read_link_secrets


class KeyFileTest(unittest.TestCase):
    def test_reads_the_link_values(self):
        s = random_secrets()
        with tempfile.TemporaryDirectory() as d:
            got = read_link_secrets(write_key_file(d, s))
        self.assertEqual((got.key, got.hello, got.banner, got.version),
                         (s["key"], s["hello"], s["banner"], s["version"]))
        self.assertNotIn(s["key"].hex(), repr(got))

    def test_line_rules(self):
        text = (b"# comment\r\n\r\nLINK_BANNER=ab = cd  spaced  \r\n"
                b"  # indented is not a comment=x\nLINK_HELLO=\nOTHER=1=2")
        values = parse_key_lines(text)
        self.assertEqual(values["LINK_BANNER"], b"ab = cd  spaced  ")  # only CR LF dropped
        self.assertEqual(values["LINK_HELLO"], b"")
        self.assertEqual(values["OTHER"], b"1=2")
        self.assertIn("  # indented is not a comment", values)

    def test_bad_values_are_refused(self):
        good = {"LINK_KEY": b"00" * 32, "LINK_HELLO": b"h",
                "LINK_BANNER": b"b" * 17, "LINK_VERSION": b"v" * 15}
        bad = [("LINK_KEY", None), ("LINK_KEY", b"00" * 31), ("LINK_KEY", b"zz" * 32),
               ("LINK_HELLO", None), ("LINK_BANNER", b"b" * 16),
               ("LINK_VERSION", b"v" * 16)]
        self.assertEqual(link_secrets(good).key, bytes(32))
        for name, value in bad:
            values = dict(good)
            if value is None:
                del values[name]
            else:
                values[name] = value
            with self.subTest(name=name, value=value), self.assertRaises(KeyFileError):
                link_secrets(values)
        with self.assertRaises(KeyFileError):
            parse_key_lines(b"NO_EQUALS_SIGN\n")


if __name__ == "__main__":
    unittest.main()
