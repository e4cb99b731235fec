import struct
import tempfile
import types
import unittest

from velmar_peer.fields import FieldWriter
from velmar_peer.script import RECEIVING
from velmar_peer.transfer import _offer, chunk_body, push_upgrade


class ChunkTest(unittest.TestCase):
    def test_layout(self):
        body = chunk_body(7.5, 2500, 3, 452, b"ab")
        self.assertEqual(len(body), 20 + 1024)
        self.assertEqual(struct.unpack(">fiiii", body[:20]), (7.5, 0, 2500, 3, 452))
        self.assertEqual(body[20:22], b"ab")
        self.assertEqual(body[22:], bytes(1022))

    def test_data_is_cut_to_one_chunk(self):
        body = chunk_body(1.0, 1, 1, 1, b"x" * 2000)
        self.assertEqual(body[20:], b"x" * 1024)


class PushProgressTest(unittest.TestCase):
    class Link:
        """Answers every message with 1, and keeps the codes sent."""

        def __init__(self):
            self.sent = []

        def send_frame(self, code, sub, body=b""):
            self.sent.append(code)

        def recv_frame(self):
            return types.SimpleNamespace(code=1)

    def test_progress_every_so_many_accepted_chunks(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"p" * (5 * 1024 + 1))  # six chunks
            f.flush()
            events = []
            runner = types.SimpleNamespace(link=self.Link(), emit=events.append)
            self.assertTrue(push_upgrade(runner, {"file": f.name, "progress": 2}))
        self.assertEqual([e for e in events if e["event"] == "upgrade_progress"],
                         [{"event": "upgrade_progress", "chunks": n} for n in (2, 4, 6)])
        self.assertEqual(events[-1]["event"], "upgrade")
        self.assertEqual(events[-1]["chunks"], 6)
        self.assertEqual(runner.link.sent, [10008] + [1] * 6 + [5])


class OfferTest(unittest.TestCase):
    def test_fields_in_order(self):
        body = (FieldWriter().put_int64(77).put_int(4).put_string("./sub/a.log")
                .put_string("a.log").put_string("log").put_int(2147483647).body())
        self.assertEqual(_offer(body), {"id": 77, "index": 4, "path": "./sub/a.log",
                                        "name": "a.log", "extension": "log",
                                        "size": 2147483647})


class ScriptStepsTest(unittest.TestCase):
    def test_transfer_steps_count_as_receiving(self):
        for key in ("upgrade", "log_list", "log_files"):
            self.assertIn(key, RECEIVING)


if __name__ == "__main__":
    unittest.main()
