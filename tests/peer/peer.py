#!/usr/bin/python3
"""Command-line manager peer: talks the agent's wire protocol for tests.

    peer.py server --keyfile F --port 0 [--echo | --script FILE] ...
    peer.py client --keyfile F --host H --port P [--script FILE] ...
    peer.py encode FRAME_JSON [--seq N]
    peer.py decode HEX [--seq N] [--decode KINDS]

Every event goes to standard output as one JSON line; the server's first line
is "PORT <n>".  See README.md for the options and the output.
"""

import argparse
import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velmar_peer import keyfile  # noqa: E402
from velmar_peer.fields import build_body, parse_decode_kinds, read_fields  # noqa: E402
from velmar_peer.frame import FrameError, Header, decode_frame, encode_frame  # noqa: E402
from velmar_peer.link import HandshakeError, Link, LinkError, hello_block, hello_text  # noqa: E402
from velmar_peer.script import Runner, ScriptError, load_script  # noqa: E402

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class UsageError(Exception):
    pass


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def arg_bytes(text):
    return None if text is None else os.fsencode(text)


# --- link values -----------------------------------------------------------

class LinkValues:
    def __init__(self, args):
        values = keyfile.read_key_file(args.keyfile) if args.keyfile else {}
        self.plain = args.plain
        self.key = self._key(args, values)
        self.banner = arg_bytes(args.banner) if args.banner is not None else values.get("LINK_BANNER")
        self.hello = arg_bytes(args.hello) if args.hello is not None else values.get("LINK_HELLO")
        self.version = arg_bytes(args.version) if args.version is not None else values.get("LINK_VERSION")
        self.no_role = args.no_role

    def _key(self, args, values):
        if args.plain:
            return None
        key_hex = args.link_key if args.link_key is not None else values.get("LINK_KEY")
        if key_hex is None:
            raise UsageError("no link key: give --keyfile, --link-key or --plain")
        try:
            key = bytes.fromhex(key_hex.decode() if isinstance(key_hex, bytes) else key_hex)
        except ValueError:
            raise UsageError("the link key is not hexadecimal") from None
        if len(key) != 32:
            raise UsageError("the link key must be 64 hex digits")
        if args.wrong_key:
            key = bytes([key[0] ^ 0xFF]) + key[1:]
        return key

    def role(self, text, name):
        if self.no_role:
            return None
        if text is None:
            raise UsageError("%s missing" % name)
        return text

    def need_banner(self):
        if self.banner is None:
            raise UsageError("LINK_BANNER missing")
        return self.banner


# --- conversation ------------------------------------------------------------

def converse(link, args, steps):
    """Raw sends, then the script, echo or receive-until-close; True when
    nothing failed."""
    runner = Runner(link, emit, args.decode)
    for raw in args.raw_hex or []:
        link.send_plain(bytes.fromhex(raw))
        emit({"event": "sent_plain", "bytes": len(raw) // 2})
    if steps is not None:
        return runner.run(steps)
    if getattr(args, "echo", False):
        return runner.serve_echo(runner.decode)
    return runner.run([{"recv_until_close": True}])


def stop_and_drain(link):
    """Half-closes and reports what the other end still sends; True when it
    then closed."""
    try:
        link.sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    data, closed = link.drain()
    emit({"event": "drain", "received": data.hex(), "closed": closed})
    return closed


def handshake_failed(role, exc):
    report = {"event": "handshake", "role": role, "result": "failed", "reason": exc.reason}
    report.update(exc.info)
    emit(report)


def handshake_ok(role, info, other, banner, other_role):
    """Reports a handshake that went through, with whether the other end's
    hello is the one the key file's values give."""
    report = {"event": "handshake", "role": role, "result": "ok"}
    report.update(info)
    if banner is not None and other_role is not None:
        report[other + "_ok"] = bytes.fromhex(info[other]) == hello_text(banner, other_role)
    emit(report)


def serve_one(conn, addr, args, values, steps):
    emit({"event": "accept", "peer": _addr_text(addr[0]), "port": addr[1]})
    conn.settimeout(args.timeout)
    link = Link(conn, key=values.key, strict=not args.lenient)
    try:
        if not values.plain:
            try:
                info = link.handshake_server(values.need_banner(),
                                             values.role(values.version, "LINK_VERSION"),
                                             short_block2=args.short_block2)
            except HandshakeError as exc:
                handshake_failed("server", exc)
                return False
            if "stopped" in info:
                emit({"event": "handshake", "role": "server", "result": "stopped", **info})
                return stop_and_drain(link)
            handshake_ok("server", info, "client_hello", values.banner, values.hello)
        return converse(link, args, steps)
    except LinkError as exc:
        emit({"event": "error", "reason": exc.reason, **exc.info})
        return False
    finally:
        link.close()


def cmd_server(args):
    values = LinkValues(args)
    steps = load_script(args.script) if args.script else None
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    try:
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            # "::" takes IPv4 clients too; a specific address only its own family.
            lsock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY,
                             0 if args.host == "::" else 1)
        lsock.bind((args.host, args.port))
        lsock.listen(16)
        print("PORT %d" % lsock.getsockname()[1], flush=True)
        lsock.settimeout(args.accept_timeout)
        ok = True
        for _ in range(args.count):
            try:
                conn, addr = lsock.accept()
            except socket.timeout:
                emit({"event": "error", "reason": "accept timeout"})
                return EXIT_FAILED
            ok = serve_one(conn, addr, args, values, steps) and ok
        return EXIT_OK if ok else EXIT_FAILED
    finally:
        lsock.close()


def cmd_client(args):
    values = LinkValues(args)
    steps = load_script(args.script) if args.script else None
    try:
        sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    except OSError as exc:
        emit({"event": "error", "reason": "connect failed: %s" % (exc.strerror or exc)})
        return EXIT_FAILED
    sock.settimeout(args.timeout)
    emit({"event": "connected", "host": args.host, "port": args.port})
    link = Link(sock, key=values.key, strict=not args.lenient)
    try:
        if args.short_block1 is not None:
            block = hello_block(hello_text(values.need_banner(),
                                           values.role(values.hello, "LINK_HELLO")))
            link.send_plain(block[: args.short_block1])
            return EXIT_OK if stop_and_drain(link) else EXIT_FAILED
        if not values.plain:
            expected = arg_bytes(args.expect_version) if args.expect_version else values.version
            try:
                info = link.handshake_client(values.need_banner(),
                                             values.role(values.hello, "LINK_HELLO"),
                                             block3=args.block3, expected_version=expected)
            except HandshakeError as exc:
                handshake_failed("client", exc)
                return EXIT_FAILED
            handshake_ok("client", info, "server_hello", values.banner, values.version)
        return EXIT_OK if converse(link, args, steps) else EXIT_FAILED
    except LinkError as exc:
        emit({"event": "error", "reason": exc.reason, **exc.info})
        return EXIT_FAILED
    finally:
        link.close()


def cmd_encode(args):
    step = json.loads(args.frame)
    body = build_body(step.get("fields", []))
    data = encode_frame(int(step["code"]), int(step.get("sub", 0)), args.seq, body,
                        **step.get("override", {}))
    emit({"body": body.hex(), "frame": data.hex()})
    return EXIT_OK


def cmd_decode(args):
    data = bytes.fromhex(args.hex if args.hex != "-" else sys.stdin.read().strip())
    seq = args.seq
    if seq is None and len(data) >= 32:
        seq = Header.unpack(data[:32]).seq
    try:
        frame = decode_frame(data, seq, strict=not args.lenient)
    except FrameError as exc:
        emit({"event": "error", "reason": str(exc)})
        return EXIT_FAILED
    report = {"event": "frame"}
    report.update(frame.to_json())
    if args.decode:
        report["fields"] = read_fields(frame.body, parse_decode_kinds(args.decode))
    emit(report)
    return EXIT_OK


# --- options -------------------------------------------------------------

def link_options(p):
    p.add_argument("--keyfile", help="key file with LINK_KEY, LINK_HELLO, LINK_BANNER, LINK_VERSION")
    p.add_argument("--link-key", help="64 hex digits, instead of the key file's LINK_KEY")
    p.add_argument("--hello", help="hello key text, instead of LINK_HELLO")
    p.add_argument("--banner", help="banner, instead of LINK_BANNER")
    p.add_argument("--version", help="version text, instead of LINK_VERSION")
    p.add_argument("--no-role", action="store_true", help="own hello without a role text")
    p.add_argument("--wrong-key", action="store_true", help="use the link key with its first byte inverted")
    p.add_argument("--plain", action="store_true", help="no handshake, no cipher")
    p.add_argument("--timeout", type=float, default=10.0, help="seconds per transfer (10)")
    p.add_argument("--script", help="JSON list of steps")
    p.add_argument("--raw-hex", action="append", metavar="HEX",
                   help="bytes sent as they are (never enciphered) before the script; repeatable")
    p.add_argument("--decode", help="decode every received body: e.g. int32,string,bytes:4,rest")
    p.add_argument("--lenient", action="store_true",
                   help="accept non-zero reserved words and pad bytes")


def parser():
    top = argparse.ArgumentParser(description="manager peer of the agent's wire protocol")
    sub = top.add_subparsers(dest="command", required=True)

    s = sub.add_parser("server", help="listen, accept, handshake as server")
    link_options(s)
    s.add_argument("--host", default="127.0.0.1", help='127.0.0.1 (default), "::1", or "::" (dual stack)')
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--count", type=int, default=1, help="connections to serve, one after the other")
    s.add_argument("--accept-timeout", type=float, default=30.0)
    s.add_argument("--echo", action="store_true", help="answer every message with its own code, sub-code, body")
    s.add_argument("--short-block2", type=int, metavar="N",
                   help="send only N bytes of block 2, then half-close and report")

    c = sub.add_parser("client", help="connect, handshake as client")
    link_options(c)
    c.add_argument("--host", required=True)
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--block3", choices=("echo", "rebuild", "corrupt"), default="echo")
    c.add_argument("--expect-version", help="version text for --block3 rebuild (default LINK_VERSION)")
    c.add_argument("--short-block1", type=int, metavar="N",
                   help="send only N bytes of block 1, then half-close and report")

    e = sub.add_parser("encode", help="print the bytes of one message")
    e.add_argument("frame", help='{"code":C,"sub":S,"fields":[...],"override":{...}}')
    e.add_argument("--seq", type=int, default=1)

    d = sub.add_parser("decode", help="parse the bytes of one message")
    d.add_argument("hex", help='hex of one message, or "-" for standard input')
    d.add_argument("--seq", type=int, help="expected sequence (default: any)")
    d.add_argument("--decode")
    d.add_argument("--lenient", action="store_true")
    return top


COMMANDS = {"server": cmd_server, "client": cmd_client, "encode": cmd_encode, "decode": cmd_decode}


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        return COMMANDS[args.command](args)
    except (UsageError, keyfile.KeyFileError, ScriptError, ValueError, OSError) as exc:
        sys.stderr.write("peer.py: %s\n" % exc)
        return EXIT_USAGE


def _addr_text(addr):
    return addr[7:] if addr.startswith("::ffff:") else addr


if __name__ == "__main__":
    sys.exit(main())
