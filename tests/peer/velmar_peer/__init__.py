"""The manager's side of the agent's wire protocol, for tests and demos.

    fields   typed body fields: FieldWriter, FieldReader, JSON field forms
    frame    the 32-byte header, padding, encode_frame, decode_frame
    cipher   AES-256-CBC with one running chaining value (ChainCipher)
    keyfile  the link values of a key file (LinkSecrets)
    link     Link: a socket with the handshake in both roles and frames
"""

from .cipher import ChainCipher
from .fields import FieldReader, FieldWriter, build_body, read_fields
from .frame import (MAGIC, Frame, FrameError, Header, decode_frame,
                    encode_frame, pad_length)
from .keyfile import KeyFileError, LinkSecrets, read_link_secrets
from .link import (HandshakeError, Link, LinkError, PeerClosed, hello_block,
                   hello_text)

__all__ = [
    "ChainCipher", "FieldReader", "FieldWriter", "build_body", "read_fields",
    "MAGIC", "Frame", "FrameError", "Header", "decode_frame", "encode_frame",
    "pad_length", "KeyFileError", "LinkSecrets", "read_link_secrets",
    "HandshakeError", "Link", "LinkError", "PeerClosed", "hello_block",
    "hello_text",
]
