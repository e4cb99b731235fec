"""One connection of the manager protocol: handshake, cipher and frames.

The handshake is four blocks of exactly 128 bytes (texts followed by zero
bytes), each step starting from a zero chaining value:

    1  client -> server  the client hello, plain
    2  server -> client  the server hello, enciphered
    3  client -> server  block 2 deciphered and enciphered again
    4  server -> client  the client hello as received (up to its first zero
                         byte), enciphered

A hello text is "<banner> <role>\r\n", or "<banner>\r\n" without a role text,
cut to 127 bytes.  The client's role text is the hello key text, the server's
is its version text.  The server checks that block 3 deciphers to its own
hello and otherwise answers with the six plain bytes "failed" and closes; the
client checks that block 4 deciphers to its own hello.  Afterwards both ends
continue the chain from the last 16 bytes of block 4, and every frame is
enciphered whole.

Because block 3 is block 2 deciphered and enciphered again under the same
key, it equals block 2 whatever key the client holds: only the client's check
of block 4 detects a key mismatch.  The "rebuild" block-3 mode exists so that
tests can still reach the server's "failed" answer.
"""

import socket

from .cipher import ChainCipher
from .frame import (HEADER_SIZE, Frame, FrameError, Header, check_header,
                    check_pad, encode_frame)

HELLO_BLOCK = 128
HELLO_MAX_TEXT = 127
FAILED = b"failed"


class LinkError(Exception):
    """A transfer failure; info holds JSON-ready details for the report."""

    def __init__(self, reason, **info):
        super().__init__(reason)
        self.reason = reason
        self.info = info


class PeerClosed(LinkError):
    """The other end closed before the expected bytes arrived."""


class HandshakeError(LinkError):
    pass


def hello_text(banner, role):
    """The hello text of a banner and a role text (None: no role text)."""
    if role is None:
        text = bytes(banner) + b"\r\n"
    else:
        text = bytes(banner) + b" " + bytes(role) + b"\r\n"
    return text[:HELLO_MAX_TEXT]


def hello_block(text):
    """A text in a zero-filled 128-byte block."""
    return bytes(text[:HELLO_BLOCK]).ljust(HELLO_BLOCK, b"\0")


def c_text(block):
    """The bytes of a block up to its first zero byte (all when none)."""
    return bytes(block).split(b"\0", 1)[0]


class Link:
    """A socket with the link cipher (None for a plain link) and the frame
    sequence numbers of both directions."""

    def __init__(self, sock, key=None, strict=True):
        self.sock = sock
        self.cipher = ChainCipher(key) if key is not None else None
        self.strict = strict
        self.send_seq = 0
        self.recv_seq = 0

    # --- plain transfers -------------------------------------------------

    def send_plain(self, data):
        try:
            self.sock.sendall(bytes(data))
        except OSError as exc:
            raise LinkError("send failed: %s" % _err_text(exc)) from None

    def recv_plain(self, length):
        """Exactly length bytes; PeerClosed with the partial bytes on EOF."""
        buf = bytearray()
        while len(buf) < length:
            try:
                chunk = self.sock.recv(length - len(buf))
            except socket.timeout:
                raise LinkError("timeout", received=buf.hex()) from None
            except ConnectionResetError:
                raise PeerClosed("connection reset", received=buf.hex(),
                                 reset=True) from None
            except OSError as exc:
                raise LinkError("receive failed: %s" % _err_text(exc),
                                received=buf.hex()) from None
            if not chunk:
                raise PeerClosed("peer closed", received=buf.hex())
            buf += chunk
        return bytes(buf)

    def drain(self):
        """Everything the peer sends until it closes (or the time-out)."""
        buf = bytearray()
        closed = True
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
        except socket.timeout:
            closed = False
        except ConnectionResetError:
            pass
        return bytes(buf), closed

    # --- enciphered transfers -------------------------------------------

    def send_raw(self, data):
        """Sends bytes through the link cipher (plainly on a plain link)."""
        data = bytes(data)
        if self.cipher is not None:
            data = self.cipher.encrypt(data)
        self.send_plain(data)

    def recv_raw(self, length):
        data = self.recv_plain(length)
        if self.cipher is not None:
            data = self.cipher.decrypt(data)
        return data

    # --- frames ----------------------------------------------------------

    def send_frame(self, code, sub, body=b"", seq=None, truncate=None, **overrides):
        """Sends one message with the next sequence number (or seq) and
        returns its plain bytes.  truncate sends only the first bytes."""
        self.send_seq += 1
        data = encode_frame(code, sub, self.send_seq if seq is None else seq,
                            body, **overrides)
        if truncate is not None:
            data = data[:truncate]
        self.send_raw(data)
        return data

    def recv_frame(self):
        """The next message, or None when the peer closed between messages.

        A message that breaks the framing rules raises FrameError."""
        try:
            head = self.recv_raw(HEADER_SIZE)
        except PeerClosed as exc:
            if exc.info.get("received"):
                raise FrameError("short header") from None
            return None
        header = Header.unpack(head)
        try:
            check_header(header, self.recv_seq + 1, self.strict)
        except FrameError as exc:
            exc.header = header
            raise
        self.recv_seq += 1
        try:
            rest = self.recv_raw(header.body_len + header.pad_len)
        except PeerClosed:
            raise FrameError("short body") from None
        body, pad = rest[: header.body_len], rest[header.body_len :]
        check_pad(pad, self.strict)
        return Frame(header, body, pad)

    # --- handshake -------------------------------------------------------

    def _need_cipher(self):
        if self.cipher is None:
            raise HandshakeError("no link key")

    def handshake_client(self, banner, role, block3="echo", expected_version=None):
        """The connecting end's handshake.  Returns details; on failure closes
        the link and raises HandshakeError.  block3: "echo" (block 2
        deciphered and enciphered again), "rebuild" (the server hello rebuilt
        from banner and expected_version, enciphered) or "corrupt" (echo with
        one bit flipped)."""
        return self._closing_on_failure(self._client_steps, banner, role, block3,
                                        expected_version)

    def handshake_server(self, banner, version, short_block2=None):
        """The accepting end's handshake.  Returns details (the client hello
        received); on failure closes the link and raises HandshakeError.
        short_block2=N sends only the first N bytes of block 2 and returns at
        once with "stopped" in the details, the link left open (for the
        connecting end's failure test)."""
        return self._closing_on_failure(self._server_steps, banner, version, short_block2)

    def _closing_on_failure(self, steps, *args):
        self._need_cipher()
        try:
            return steps(*args)
        except HandshakeError:
            self.close()
            raise
        except LinkError as exc:
            self.close()
            raise HandshakeError(exc.reason, **exc.info) from None

    def _client_steps(self, banner, role, block3, expected_version):
        own_text = hello_text(banner, role)
        self.send_plain(hello_block(own_text))
        block2 = self._handshake_recv("short server hello")
        self.cipher.reset()
        server_hello = self.cipher.decrypt(block2)
        self.cipher.reset()
        self.send_plain(self._block3(block3, server_hello, banner, expected_version))
        block4 = self._handshake_recv("short answer to block 3")
        self.cipher.reset()
        answer = self.cipher.decrypt(block4)
        info = {"server_hello": c_text(server_hello).hex()}
        if c_text(answer) != c_text(own_text):
            raise HandshakeError("hello echo mismatch", **info)
        self._start_frames()
        return info

    def _block3(self, mode, server_hello, banner, expected_version):
        if mode == "rebuild":
            return self.cipher.encrypt(hello_block(hello_text(banner, expected_version)))
        block = self.cipher.encrypt(server_hello)
        if mode == "corrupt":
            block = bytes([block[0] ^ 0x01]) + block[1:]
        elif mode != "echo":
            raise ValueError("unknown block-3 mode %r" % (mode,))
        return block

    def _handshake_recv(self, what):
        try:
            return self.recv_plain(HELLO_BLOCK)
        except LinkError as exc:
            received = bytes.fromhex(exc.info.get("received", ""))
            if received == FAILED:
                raise HandshakeError("peer sent failed", received=received.hex(),
                                     peer_closed=isinstance(exc, PeerClosed)) from None
            if isinstance(exc, PeerClosed):
                raise HandshakeError(what, **exc.info) from None
            raise

    def _server_steps(self, banner, version, short_block2):
        own_block = hello_block(hello_text(banner, version))
        block1 = self._handshake_recv("short client hello")
        client_text = c_text(block1)
        info = {"client_hello": client_text.hex()}
        self.cipher.reset()
        block2 = self.cipher.encrypt(own_block)
        if short_block2 is not None:
            self.send_plain(block2[:short_block2])
            info["stopped"] = "short block 2"
            return info
        self.send_plain(block2)
        block3 = self._handshake_recv("short block 3")
        self.cipher.reset()
        if c_text(self.cipher.decrypt(block3)) != c_text(own_block):
            self.send_plain(FAILED)
            raise HandshakeError("block 3 mismatch", sent="failed", **info)
        self.cipher.reset()
        self.send_plain(self.cipher.encrypt(hello_block(client_text)))
        self._start_frames()
        return info

    def _start_frames(self):
        self.send_seq = 0
        self.recv_seq = 0

    def close(self):
        if self.sock.fileno() < 0:
            return
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def _err_text(exc):
    return exc.strerror or str(exc)
