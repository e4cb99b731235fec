import socket
import unittest

from support import TIMEOUT, need_openssl, openssl_cbc, random_secrets, run_in_thread
from velmar_peer.cipher import ZERO_IV
from velmar_peer.frame import encode_frame
from velmar_peer.link import (HandshakeError, Link, c_text, hello_block,
                              hello_text)

def wrong(key):
    return bytes([key[0] ^ 0x80]) + key[1:]


class Pair:
    """A connected socket pair with a link on each end."""

    def __init__(self, test, client_key, server_key):
        a, b = socket.socketpair()
        for s in (a, b):
            s.settimeout(TIMEOUT)
            test.addCleanup(s.close)
        self.client = Link(a, client_key)
        self.server = Link(b, server_key)


class HelloTextTest(unittest.TestCase):
    def test_forms(self):
        banner = b"B" * 17
        self.assertEqual(hello_text(banner, b"role"), banner + b" role\r\n")
        self.assertEqual(hello_text(banner, None), banner + b"\r\n")
        self.assertEqual(hello_text(banner, b""), banner + b" \r\n")
        long = hello_text(banner, b"x" * 200)
        self.assertEqual(len(long), 127)
        self.assertEqual(hello_block(long), long + b"\0")


class HandshakeBetweenRolesTest(unittest.TestCase):
    def setUp(self):
        self.s = random_secrets()

    def handshake(self, client_key, server_key, block3="echo"):
        pair = Pair(self, client_key, server_key)
        server = run_in_thread(lambda: pair.server.handshake_server(
            self.s["banner"], self.s["version"]))
        try:
            client = pair.client.handshake_client(self.s["banner"], self.s["hello"], block3,
                                                  expected_version=self.s["version"])
            client_error = None
        except HandshakeError as exc:
            client, client_error = None, exc
        server_result, server_error = server()
        return pair, (client, client_error), (server_result, server_error)

    def test_same_key_links_up_and_carries_frames_both_ways(self):
        pair, (client, cerr), (server, serr) = self.handshake(self.s["key"], self.s["key"])
        self.assertIsNone(cerr)
        self.assertIsNone(serr)
        self.assertEqual(bytes.fromhex(server["client_hello"]),
                         hello_text(self.s["banner"], self.s["hello"]))
        self.assertEqual(bytes.fromhex(client["server_hello"]),
                         hello_text(self.s["banner"], self.s["version"]))
        self.assertEqual(pair.client.cipher.chain, pair.server.cipher.chain)
        pair.client.send_frame(10001, 0, b"credentials")
        got = pair.server.recv_frame()
        self.assertEqual((got.code, got.seq, got.body), (10001, 1, b"credentials"))
        pair.server.send_frame(1, 0)
        pair.server.send_frame(5, 0)  # two in a row from one end
        self.assertEqual([pair.client.recv_frame().code for _ in range(2)], [1, 5])

    def test_wrong_key_client_rebuilding_block3_gets_failed(self):
        pair, (_, cerr), (_, serr) = self.handshake(wrong(self.s["key"]), self.s["key"], "rebuild")
        self.assertEqual(serr.reason, "block 3 mismatch")
        self.assertEqual(cerr.reason, "peer sent failed")
        self.assertEqual(cerr.info["received"], b"failed".hex())

    def test_wrong_key_client_echoing_block2_passes_the_server_but_not_itself(self):
        # Block 3 is block 2 deciphered and enciphered again under one key, so
        # it equals block 2 whatever key the client holds.
        _, (_, cerr), (_, serr) = self.handshake(wrong(self.s["key"]), self.s["key"])
        self.assertIsNone(serr)
        self.assertEqual(cerr.reason, "hello echo mismatch")

    def test_corrupted_block3_gets_failed(self):
        _, (_, cerr), (_, serr) = self.handshake(self.s["key"], self.s["key"], "corrupt")
        self.assertEqual(serr.reason, "block 3 mismatch")
        self.assertEqual(cerr.reason, "peer sent failed")


class HandshakeAgainstReferenceTest(unittest.TestCase):
    """Each role against a hand-driven other end whose blocks come from openssl."""

    def setUp(self):
        need_openssl()
        self.s = random_secrets()
        self.client_block = hello_block(hello_text(self.s["banner"], self.s["hello"]))
        self.server_block = hello_block(hello_text(self.s["banner"], self.s["version"]))
        self.block2 = openssl_cbc(self.s["key"], ZERO_IV, self.server_block)
        self.block4 = openssl_cbc(self.s["key"], ZERO_IV, self.client_block)

    def raw_and_link(self):
        a, b = socket.socketpair()
        for s in (a, b):
            s.settimeout(TIMEOUT)
            self.addCleanup(s.close)
        return a, Link(b, self.s["key"])

    def recv_exact(self, sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def test_server_role_sends_the_reference_blocks_and_chains_from_block4(self):
        raw, link = self.raw_and_link()
        done = run_in_thread(lambda: link.handshake_server(self.s["banner"], self.s["version"]))
        raw.sendall(self.client_block)
        self.assertEqual(self.recv_exact(raw, 128), self.block2)
        raw.sendall(self.block2)  # block 3: block 2 deciphered and enciphered again
        self.assertEqual(self.recv_exact(raw, 128), self.block4)
        _, error = done()
        self.assertIsNone(error)
        frame = encode_frame(1, 0, 1, b"first")
        link.send_frame(1, 0, b"first")
        self.assertEqual(self.recv_exact(raw, 128),
                         openssl_cbc(self.s["key"], self.block4[-16:], frame))

    def test_server_role_keeps_client_hello_up_to_its_first_zero(self):
        raw, link = self.raw_and_link()
        done = run_in_thread(lambda: link.handshake_server(self.s["banner"], self.s["version"]))
        raw.sendall(b"short hello\0trailing bytes".ljust(128, b"\xee"))
        raw.sendall(self.recv_exact(raw, 128))
        self.assertEqual(self.recv_exact(raw, 128),
                         openssl_cbc(self.s["key"], ZERO_IV, hello_block(b"short hello")))
        self.assertIsNone(done()[1])

    def test_server_role_answers_a_wrong_block3_with_six_plain_bytes(self):
        raw, link = self.raw_and_link()
        done = run_in_thread(lambda: link.handshake_server(self.s["banner"], self.s["version"]))
        raw.sendall(self.client_block)
        self.recv_exact(raw, 128)
        raw.sendall(openssl_cbc(self.s["key"], ZERO_IV, hello_block(b"other text")))
        self.assertEqual(self.recv_exact(raw, 128), b"failed")
        self.assertIsInstance(done()[1], HandshakeError)

    def test_server_role_fails_on_a_short_client_hello(self):
        raw, link = self.raw_and_link()
        done = run_in_thread(lambda: link.handshake_server(self.s["banner"], self.s["version"]))
        raw.sendall(self.client_block[:100])
        raw.shutdown(socket.SHUT_WR)
        self.assertEqual(self.recv_exact(raw, 128), b"")  # nothing sent back
        self.assertEqual(done()[1].reason, "short client hello")

    def test_client_role_sends_the_reference_blocks_and_chains_from_block4(self):
        raw, link = self.raw_and_link()
        done = run_in_thread(lambda: link.handshake_client(self.s["banner"], self.s["hello"]))
        self.assertEqual(self.recv_exact(raw, 128), self.client_block)  # block 1 is plain
        raw.sendall(self.block2)
        self.assertEqual(self.recv_exact(raw, 128), self.block2)  # block 3
        raw.sendall(self.block4)
        result, error = done()
        self.assertIsNone(error)
        self.assertEqual(bytes.fromhex(result["server_hello"]), c_text(self.server_block))
        raw.sendall(openssl_cbc(self.s["key"], self.block4[-16:], encode_frame(1, 7, 1, b"ok")))
        frame = link.recv_frame()
        self.assertEqual((frame.code, frame.sub, frame.body), (1, 7, b"ok"))

    def test_client_role_without_role_text_sends_banner_alone(self):
        raw, link = self.raw_and_link()
        done = run_in_thread(lambda: link.handshake_client(self.s["banner"], None))
        self.assertEqual(self.recv_exact(raw, 128), hello_block(self.s["banner"] + b"\r\n"))
        raw.close()
        self.assertEqual(done()[1].reason, "short server hello")

    def test_client_role_fails_on_a_wrong_block4(self):
        raw, link = self.raw_and_link()
        done = run_in_thread(lambda: link.handshake_client(self.s["banner"], self.s["hello"]))
        self.recv_exact(raw, 128)
        raw.sendall(self.block2)
        self.recv_exact(raw, 128)
        raw.sendall(openssl_cbc(self.s["key"], ZERO_IV, hello_block(b"someone else")))
        self.assertEqual(done()[1].reason, "hello echo mismatch")


if __name__ == "__main__":
    unittest.main()
