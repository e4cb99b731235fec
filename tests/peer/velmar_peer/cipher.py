"""AES-256-CBC with one chaining value that runs across calls.

The manager link enciphers every byte with AES-256 in CBC mode.  A connection
keeps ONE chaining value for both directions: after each call, enciphering or
deciphering, it is the last cipher block that went through.  Both ends handle
the messages of a conversation in the same order, so both chains stay equal;
enciphering a message in one call and deciphering it in two (header, then the
rest) gives the same bytes as one CBC pass.
"""

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_SIZE = 32
AES_BLOCK = 16
ZERO_IV = bytes(AES_BLOCK)


class ChainCipher:
    def __init__(self, key, chain=ZERO_IV):
        key = bytes(key)
        if len(key) != KEY_SIZE:
            raise ValueError("link key must be %d bytes" % KEY_SIZE)
        self._aes = algorithms.AES(key)
        self.chain = bytes(chain)

    def reset(self):
        """Zeroes the chaining value (each handshake step starts from zero)."""
        self.chain = ZERO_IV

    def encrypt(self, data):
        data = _whole_blocks(data)
        if not data:
            return b""
        enc = Cipher(self._aes, modes.CBC(self.chain)).encryptor()
        out = enc.update(data) + enc.finalize()
        self.chain = out[-AES_BLOCK:]
        return out

    def decrypt(self, data):
        data = _whole_blocks(data)
        if not data:
            return b""
        dec = Cipher(self._aes, modes.CBC(self.chain)).decryptor()
        out = dec.update(data) + dec.finalize()
        self.chain = data[-AES_BLOCK:]
        return out


def _whole_blocks(data):
    data = bytes(data)
    if len(data) % AES_BLOCK:
        raise ValueError("cipher input of %d bytes is not a multiple of %d"
                         % (len(data), AES_BLOCK))
    return data
