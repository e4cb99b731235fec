"""The message frame of the manager protocol.

A message is a 32-byte header of eight big-endian 32-bit words, the body, and
zero padding that brings the whole message to a multiple of 128 bytes:

    word 0  magic 0x62382060
    word 1  0
    word 2  message code
    word 3  sub-code
    word 4  body length (pad not included)
    word 5  pad length, 0 to 127
    word 6  0
    word 7  sequence: 1 for the first message in each direction, then +1

A message without body is 128 bytes (header and 96 pad bytes).
"""

import struct

MAGIC = 0x62382060
HEADER_SIZE = 32
BLOCK = 128
# The most body-plus-pad bytes the agent accepts in one message.
MAX_BODY_AND_PAD = 5048576

_HEADER = struct.Struct(">8I")


class FrameError(Exception):
    """A received message that breaks the framing rules."""


def pad_length(body_length):
    """Zero bytes that follow a body of body_length bytes."""
    return (BLOCK - (HEADER_SIZE + body_length) % BLOCK) % BLOCK


class Header:
    """The eight header words, with names for the ones that carry values."""

    __slots__ = ("magic", "word1", "code", "sub", "body_len", "pad_len", "word6", "seq")

    def __init__(self, code=0, sub=0, body_len=0, pad_len=0, seq=0,
                 magic=MAGIC, word1=0, word6=0):
        self.magic = magic
        self.word1 = word1
        self.code = code
        self.sub = sub
        self.body_len = body_len
        self.pad_len = pad_len
        self.word6 = word6
        self.seq = seq

    def words(self):
        return (self.magic, self.word1, self.code, self.sub,
                self.body_len, self.pad_len, self.word6, self.seq)

    def pack(self):
        return _HEADER.pack(*(w & 0xFFFFFFFF for w in self.words()))

    @classmethod
    def unpack(cls, data):
        if len(data) != HEADER_SIZE:
            raise FrameError("short header: %d bytes" % len(data))
        w = _HEADER.unpack(data)
        return cls(magic=w[0], word1=w[1], code=w[2], sub=w[3],
                   body_len=w[4], pad_len=w[5], word6=w[6], seq=w[7])

    def to_json(self):
        return {
            "magic": self.magic, "word1": self.word1, "code": self.code,
            "sub": self.sub, "body_len": self.body_len, "pad_len": self.pad_len,
            "word6": self.word6, "seq": self.seq,
        }


def encode_frame(code, sub, seq, body=b"", **overrides):
    """The wire bytes of one message.

    Keyword overrides (magic, word1, word6, body_len, pad_len) replace header
    words for crafted messages; the pad actually appended stays the one the
    real body length needs unless pad_bytes is given."""
    body = bytes(body)
    pad_bytes = overrides.pop("pad_bytes", None)
    pad = pad_length(len(body)) if pad_bytes is None else pad_bytes
    header = Header(code=code, sub=sub, body_len=len(body), pad_len=pad, seq=seq)
    for name, value in overrides.items():
        if name not in Header.__slots__ or name in ("code", "sub", "seq"):
            raise ValueError("unknown header override %r" % (name,))
        setattr(header, name, value)
    return header.pack() + body + bytes(pad)


def body_and_pad_size(header):
    """Bytes that follow a checked header."""
    return header.body_len + header.pad_len


def check_header(header, expected_seq, strict=True):
    """Raises FrameError when a received header breaks the framing rules.

    The agent's own checks are the magic and the sequence; a negative or
    oversized length and a message that is not a whole number of 128-byte
    blocks are framing failures too.  Strict mode also wants the two
    reserved words at 0, which the agent always sends."""
    if header.magic != MAGIC:
        raise FrameError("wrong magic 0x%08x" % header.magic)
    if header.seq != expected_seq:
        raise FrameError("sequence %d, expected %d" % (header.seq, expected_seq))
    body_len = _signed(header.body_len)
    pad_len = _signed(header.pad_len)
    if body_len < 0 or pad_len < 0:
        raise FrameError("negative length: body %d, pad %d" % (body_len, pad_len))
    if body_len + pad_len > MAX_BODY_AND_PAD:
        raise FrameError("body %d + pad %d over the limit" % (body_len, pad_len))
    if (HEADER_SIZE + body_len + pad_len) % BLOCK != 0:
        raise FrameError("body %d + pad %d is not a whole message" % (body_len, pad_len))
    if strict and (header.word1 != 0 or header.word6 != 0):
        raise FrameError("reserved words %d, %d not 0" % (header.word1, header.word6))


def check_pad(pad, strict=True):
    if strict and any(pad):
        raise FrameError("pad bytes are not zero")


def _signed(word):
    return word - (1 << 32) if word & 0x80000000 else word


class Frame:
    """One received message: its header, body and pad bytes."""

    def __init__(self, header, body, pad):
        self.header = header
        self.body = body
        self.pad = pad

    @property
    def code(self):
        return self.header.code

    @property
    def sub(self):
        return self.header.sub

    @property
    def seq(self):
        return self.header.seq

    def to_json(self):
        return {
            "code": self.header.code, "sub": self.header.sub, "seq": self.header.seq,
            "body_len": self.header.body_len, "pad": self.header.pad_len,
            "body": self.body.hex(),
        }


def decode_frame(data, expected_seq=1, strict=True):
    """Parses one complete message from bytes; extra bytes are an error."""
    header = Header.unpack(bytes(data[:HEADER_SIZE]))
    check_header(header, expected_seq, strict)
    if len(data) != HEADER_SIZE + body_and_pad_size(header):
        raise FrameError("message of %d bytes, header says %d"
                         % (len(data), HEADER_SIZE + body_and_pad_size(header)))
    body = bytes(data[HEADER_SIZE : HEADER_SIZE + header.body_len])
    pad = bytes(data[HEADER_SIZE + header.body_len :])
    check_pad(pad, strict)
    return Frame(header, body, pad)
