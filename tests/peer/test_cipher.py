import os
import unittest

from support import need_openssl, openssl_cbc
from velmar_peer.cipher import ZERO_IV, ChainCipher
from velmar_peer.frame import encode_frame


class ChainCipherTest(unittest.TestCase):
    def setUp(self):
        need_openssl()
        self.key = os.urandom(32)

    def test_messages_in_a_row_are_one_cbc_pass(self):
        messages = [encode_frame(10005, 17001, 1, os.urandom(40)),
                    encode_frame(1, 0, 2, os.urandom(300)),
                    encode_frame(5, 0, 3)]
        sender = ChainCipher(self.key)
        wire = b"".join(sender.encrypt(m) for m in messages)
        self.assertEqual(wire, openssl_cbc(self.key, ZERO_IV, b"".join(messages)))
        self.assertEqual(sender.chain, wire[-16:])

    def test_receiver_deciphering_header_then_rest_gets_the_message(self):
        message = encode_frame(1, 0, 1, os.urandom(500))
        iv = os.urandom(16)
        wire = openssl_cbc(self.key, iv, message)
        receiver = ChainCipher(self.key, iv)
        self.assertEqual(receiver.decrypt(wire[:32]) + receiver.decrypt(wire[32:]), message)
        self.assertEqual(receiver.chain, wire[-16:])

    def test_one_chain_serves_both_directions(self):
        # A request and its reply continue one CBC stream, in conversation order.
        request, reply = encode_frame(10001, 0, 1, b"id"), encode_frame(1, 0, 1, os.urandom(200))
        manager, agent = ChainCipher(self.key), ChainCipher(self.key)
        c1 = manager.encrypt(request)
        self.assertEqual(agent.decrypt(c1), request)
        c2 = agent.encrypt(reply)
        self.assertEqual(manager.decrypt(c2), reply)
        self.assertEqual(c1 + c2, openssl_cbc(self.key, ZERO_IV, request + reply))
        self.assertEqual(manager.chain, agent.chain)

    def test_reset_and_block_rules(self):
        c = ChainCipher(self.key)
        first = c.encrypt(bytes(128))
        c.reset()
        self.assertEqual(c.encrypt(bytes(128)), first)
        self.assertEqual(c.encrypt(b""), b"")
        for size in (1, 15, 33):
            with self.subTest(size=size), self.assertRaises(ValueError):
                c.encrypt(bytes(size))
        with self.assertRaises(ValueError):
            ChainCipher(bytes(16))


if __name__ == "__main__":
    unittest.main()
