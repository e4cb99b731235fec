import os
import tempfile
import threading
import time
import unittest

from support import returns_within
from velmar_peer.frame import Frame, Header
from velmar_peer.script import Runner


class AnsweringLink:
    """Answers every message sent with one message of code 16 (unsupported)."""

    def __init__(self):
        self.sent = []
        self.answers = []

    def send_frame(self, code, sub, body, seq=None, truncate=None, **override):
        self.sent.append((code, sub))
        self.answers.append(Frame(Header(code=16, seq=len(self.sent)), b"", b""))
        return bytes(128)

    def recv_frame(self):
        return self.answers.pop(0) if self.answers else None


class HoldTest(unittest.TestCase):
    def run_steps(self, steps):
        link = AnsweringLink()
        events = []
        ok = Runner(link, events.append).run(steps)
        return ok, link, events

    def test_keeps_the_conversation_alive_until_the_file_appears(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "release")
            timer = threading.Timer(0.5, lambda: open(path, "w").close())
            timer.start()
            try:
                ok, link, events = self.run_steps([
                    {"hold_until_file": path, "every": 0.1},
                    {"request": 10005, "sub": 17001}])
            finally:
                timer.cancel()
        self.assertTrue(ok)
        keepalives = link.sent[:-1]
        self.assertGreaterEqual(len(keepalives), 2)
        self.assertEqual(set(keepalives), {(10005, 17010)})
        self.assertEqual(link.sent[-1], (10005, 17001))
        held = [e for e in events if e["event"] == "held"]
        self.assertEqual(held, [{"event": "held", "file": path}])

    def test_a_file_already_there_holds_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            ok, link, _ = self.run_steps([{"hold_until_file": d, "every": 0}])
        self.assertTrue(ok)
        self.assertEqual(link.sent, [])

    def test_fails_after_its_limit(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "release")  # nobody creates it while the hold runs
            start = time.monotonic()
            # Only the limit ends this hold; past the bound the file appears, which ends it too.
            ok, link, events = returns_within(
                self, 30, "a hold on a file that never appears",
                lambda: self.run_steps([
                    {"hold_until_file": path, "limit": 0.3,
                     "keepalive": {"request": 10033, "sub": 30001}, "every": 0.1}]),
                release=lambda: open(path, "w").close())
        self.assertFalse(ok)
        self.assertLess(time.monotonic() - start, 5)
        self.assertIn((10033, 30001), link.sent)
        self.assertEqual(events[-1]["event"], "error")


if __name__ == "__main__":
    unittest.main()
