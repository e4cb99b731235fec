#!/usr/bin/python3
"""Command-line manager peer: talks the agent's wire protocol for tests.

    peer.py server --keyfile F --port 0 [--echo | --script FILE] ...
    peer.py client --keyfile F --host H --port P [--script FILE] ...
    peer.py encode FRAME_JSON [--seq N]
    peer.py decode HEX [--seq N] [--decode KINDS]
    peer.py manager --keyfile F --port 0 [login values] [--requests R | --script FILE] ...
    peer.py connect --keyfile F --host H --port P [--requests R | --script FILE] ...
    peer.py udp-probe --port P [--source A] [--listen-port N] [--msg 1|200] ...

Every event goes to standard output as one JSON line; the first line of
server and manager is "PORT <n>".  See README.md for the options and the
output.
"""

import argparse
import json
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velmar_peer import keyfile, probe  # noqa: E402
from velmar_peer.fields import build_body, parse_decode_kinds, read_fields  # noqa: E402
from velmar_peer.frame import FrameError, Header, decode_frame, encode_frame  # noqa: E402
from velmar_peer.link import HandshakeError, Link, LinkError, hello_block, hello_text  # noqa: E402
from velmar_peer.manager import (ENDS, SessionPlan, hold_silently,  # noqa: E402
                                 serve_agent_session, serve_monitor_session)
from velmar_peer.requests import parse_requests  # noqa: E402
from velmar_peer.script import Runner, ScriptError, load_script  # noqa: E402

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class UsageError(Exception):
    pass


_emit_lock = threading.Lock()


def emit(obj):
    line = json.dumps(obj) + "\n"
    with _emit_lock:  # manager sessions run on threads of their own
        sys.stdout.write(line)
        sys.stdout.flush()


def arg_bytes(text):
    return None if text is None else os.fsencode(text)


# --- link values -----------------------------------------------------------

class LinkValues:
    def __init__(self, args):
        values = keyfile.read_key_file(args.keyfile) if args.keyfile else {}
        self.file_values = values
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


def handshake_failed(role, exc, out=emit):
    report = {"event": "handshake", "role": role, "result": "failed", "reason": exc.reason}
    report.update(exc.info)
    out(report)


def handshake_ok(role, info, other, banner, other_role, out=emit):
    """Reports a handshake that went through, with whether the other end's
    hello is the one the key file's values give."""
    report = {"event": "handshake", "role": role, "result": "ok"}
    report.update(info)
    if banner is not None and other_role is not None:
        report[other + "_ok"] = bytes.fromhex(info[other]) == hello_text(banner, other_role)
    out(report)


def server_handshake(link, values, out=emit, short_block2=None):
    """Runs and reports the accepting end's handshake; its details, or None
    when it failed."""
    try:
        info = link.handshake_server(values.need_banner(),
                                     values.role(values.version, "LINK_VERSION"),
                                     short_block2=short_block2)
    except HandshakeError as exc:
        handshake_failed("server", exc, out)
        return None
    if "stopped" not in info:
        handshake_ok("server", info, "client_hello", values.banner, values.hello, out)
    return info


def client_handshake(link, values, out=emit, block3="echo", expected_version=None):
    """Runs and reports the connecting end's handshake; True when it went
    through."""
    try:
        info = link.handshake_client(values.need_banner(), values.role(values.hello, "LINK_HELLO"),
                                     block3=block3,
                                     expected_version=expected_version or values.version)
    except HandshakeError as exc:
        handshake_failed("client", exc, out)
        return False
    handshake_ok("client", info, "server_hello", values.banner, values.version, out)
    return True


def serve_one(conn, addr, args, values, steps):
    emit({"event": "accept", "peer": _addr_text(addr[0]), "port": addr[1]})
    conn.settimeout(args.timeout)
    link = Link(conn, key=values.key, strict=not args.lenient)
    try:
        if not values.plain:
            info = server_handshake(link, values, short_block2=args.short_block2)
            if info is None:
                return False
            if "stopped" in info:
                emit({"event": "handshake", "role": "server", "result": "stopped", **info})
                return stop_and_drain(link)
        return converse(link, args, steps)
    except LinkError as exc:
        emit({"event": "error", "reason": exc.reason, **exc.info})
        return False
    finally:
        link.close()


# A narrow link: the segment size and receive buffer the listener gives every
# session it accepts with --narrow-link.  They bound what a sender can have in
# flight to a session that reads nothing at some tens of kilobytes (about
# 130 KB measured on loopback), whatever the system's buffer sizes, instead of
# the megabytes that loopback's 64 KB segments let the send buffer grow to.
NARROW_SEGMENT = 536
NARROW_RECEIVE_BUFFER = 4096


def open_listener(host, port, narrow=False):
    """A listening TCP socket; "::" takes IPv4 clients too, a specific IPv6
    address only its own family.  narrow: the sessions get NARROW_SEGMENT and
    NARROW_RECEIVE_BUFFER, set before listen so that the handshake offers them."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    try:
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if narrow:
            lsock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, NARROW_SEGMENT)
            lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, NARROW_RECEIVE_BUFFER)
        if family == socket.AF_INET6:
            lsock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0 if host == "::" else 1)
        lsock.bind((host, port))
        lsock.listen(64)
    except OSError:
        lsock.close()
        raise
    return lsock


def cmd_server(args):
    values = LinkValues(args)
    steps = load_script(args.script) if args.script else None
    lsock = open_listener(args.host, args.port)
    try:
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
        if not values.plain and not client_handshake(link, values, block3=args.block3,
                                                     expected_version=arg_bytes(args.expect_version)):
            return EXIT_FAILED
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


# --- manager sessions ----------------------------------------------------------

PLAN_KEYS = ("login_code", "myid", "cycle", "mgr_version", "dbtime", "gap", "act", "lang",
             "self", "top", "requests", "script", "end", "idle", "wait_timeout", "sesstype")


def plan_steps(requests, script):
    """Request steps of --requests (first) and --script (a path, or in a plan
    file a list of steps)."""
    steps = parse_requests(requests) if requests else []
    if isinstance(script, list):
        steps += script
    elif script:
        steps += load_script(script, receive_at_end=False)
    return steps


def make_plan(opts):
    try:
        return SessionPlan(
            login_code=int(opts.get("login_code", 1)), myid=_opt_int(opts.get("myid")),
            cycle=int(opts.get("cycle", 30)), mgr_version=float(opts.get("mgr_version", 1.0)),
            dbtime=_opt_int(opts.get("dbtime")), gap=int(opts.get("gap", 0)),
            act=int(opts.get("act", 1)), lang=int(opts.get("lang", 0)),
            self_=int(opts.get("self", 0)), top=int(opts.get("top", 0)),
            steps=plan_steps(opts.get("requests"), opts.get("script")),
            end=str(opts.get("end", "5")), idle=float(opts.get("idle", 0)),
            wait_timeout=float(opts.get("wait_timeout", 10)))
    except (TypeError, ValueError) as exc:
        raise UsageError("bad session plan: %s" % exc) from None


def _opt_int(value):
    return None if value is None else int(value)


def option_plan(args):
    """The plan values that the command-line options give."""
    opts = {key: getattr(args, key) for key in PLAN_KEYS if getattr(args, key, None) is not None}
    opts.pop("login_code", None)
    return opts


def session_plans(args):
    """A list of SessionPlan, one per session in order; the last one serves
    every later session.  Plan-file entries override the options.  Entries
    with a "sesstype" are left out here (see typed_plans)."""
    base = option_plan(args)
    codes = [int(c) for c in args.login_code.split(",")] if args.login_code else [1]
    entries = load_plan(args.plan) if args.plan else [{}]
    entries = [e for e in entries if "sesstype" not in e] or [{}]
    count = max(len(codes), len(entries))
    plans = []
    for i in range(count):
        opts = dict(base, login_code=codes[min(i, len(codes) - 1)])
        opts.update(entries[min(i, len(entries) - 1)])
        plans.append(make_plan(opts))
    return plans


def typed_plans(args):
    """Plan-file entries with a "sesstype" (1 monitor, 2 event, 50 log
    upload): session type -> list of SessionPlan, one per session of that
    type in accept order, the last one for every later one.  They override
    the options (the login code included) for the sessions of their type."""
    typed = {}
    for entry in load_plan(args.plan) if args.plan else []:
        if "sesstype" in entry:
            opts = dict(option_plan(args), login_code=1)
            opts.update(entry)
            typed.setdefault(int(opts.pop("sesstype")), []).append(make_plan(opts))
    return typed


def load_plan(path):
    with open(path, "r", encoding="utf-8") as f:
        entries = json.load(f)
    if not isinstance(entries, list) or not entries or not all(isinstance(e, dict) for e in entries):
        raise UsageError("a plan is a non-empty JSON list of objects")
    out = []
    for entry in entries:
        norm = {k.replace("-", "_"): v for k, v in entry.items()}
        unknown = sorted(set(norm) - set(PLAN_KEYS))
        if unknown:
            raise UsageError("unknown plan keys: %s" % ", ".join(unknown))
        out.append(norm)
    return out


class ManagerServer:
    """Accepts the agent's sessions and serves each on a thread of its own."""

    def __init__(self, args, values, plans, lsock):
        self.args = args
        self.values = values
        self.plans = plans
        self.typed = typed_plans(args)
        self.typed_count = {}
        self.lsock = lsock
        self.start = time.monotonic()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.open = 0
        self.failed = False

    def elapsed(self):
        return round(time.monotonic() - self.start, 3)

    def run(self):
        threads = []
        while self.args.count == 0 or len(threads) < self.args.count:
            conn = self._accept()
            if conn is None:
                break
            t = threading.Thread(target=self._session, args=(conn[0], conn[1], len(threads) + 1),
                                 daemon=True)
            threads.append(t)
            t.start()
        if self.args.silent:
            self._sleep_rest()
            self.stop.set()
        for t in threads:
            t.join()
        return EXIT_FAILED if self.failed else EXIT_OK

    def _accept(self):
        """The next connection, or None when the run is over."""
        timeout = self.args.accept_timeout
        if self.args.duration is not None:
            timeout = self.args.duration - (time.monotonic() - self.start)
            if timeout <= 0:
                return None
        self.lsock.settimeout(timeout)
        try:
            return self.lsock.accept()
        except socket.timeout:
            if self.args.duration is None and self.args.count != 0:
                emit({"event": "error", "reason": "accept timeout"})
                self.failed = True
            return None

    def _sleep_rest(self):
        if self.args.duration is not None:
            rest = self.args.duration - (time.monotonic() - self.start)
            if rest > 0:
                time.sleep(rest)

    def _session(self, conn, addr, number):
        def out(obj):
            # Every event names its session and the seconds since the start.
            report = {"event": obj["event"], "session": number, "t": self.elapsed()}
            report.update((k, v) for k, v in obj.items() if k != "event")
            emit(report)

        with self.lock:
            self.open += 1
            out({"event": "accept", "peer": _addr_text(addr[0]), "port": addr[1],
                 "open": self.open})
        if self.args.silent:
            closed, received = hold_silently(conn, self.stop)
            conn.close()
            with self.lock:
                self.open -= 1
                out({"event": "closed" if closed else "released", "received": received,
                     "open": self.open})
            return
        try:
            ok = self._serve(conn, number, out)
        finally:
            conn.close()
            with self.lock:
                self.open -= 1
        if not ok:
            self.failed = True

    def _serve(self, conn, number, out):
        conn.settimeout(self.args.timeout)
        link = Link(conn, key=self.values.key, strict=not self.args.lenient)
        try:
            if not self.values.plain and server_handshake(link, self.values, out) is None:
                return False
            plan = self.plans[min(number - 1, len(self.plans) - 1)]
            ok = serve_monitor_session(link, lambda sesstype: self._pick(plan, sesstype), out,
                                       self.args.decode)
            out({"event": "session_end", "ok": ok})
            return ok
        finally:
            link.close()


    def _pick(self, plan, sesstype):
        """The plan of a session: the next one of its type when the plan
        file has entries for that type, else plan (by accept order)."""
        plans = self.typed.get(sesstype)
        if not plans:
            return plan
        with self.lock:
            number = self.typed_count.get(sesstype, 0)
            self.typed_count[sesstype] = number + 1
        return plans[min(number, len(plans) - 1)]


def cmd_manager(args):
    values = LinkValues(args)
    plans = session_plans(args)
    lsock = open_listener(args.host, args.port, args.narrow_link)
    try:
        print("PORT %d" % lsock.getsockname()[1], flush=True)
        return ManagerServer(args, values, plans, lsock).run()
    finally:
        lsock.close()


def credentials(args, values):
    """The manager id and password: the key file's MANAGER_ID and
    MANAGER_PASSWORD unless overridden; --wrong-credentials changes the last
    byte of the password."""
    manager_id = (arg_bytes(args.manager_id) if args.manager_id is not None
                  else values.file_values.get("MANAGER_ID"))
    password = (arg_bytes(args.manager_password) if args.manager_password is not None
                else values.file_values.get("MANAGER_PASSWORD"))
    if manager_id is None or password is None:
        raise UsageError("no credentials: MANAGER_ID and MANAGER_PASSWORD in the key file, "
                         "or --manager-id and --manager-password")
    if args.wrong_credentials:
        if password:
            password = password[:-1] + bytes([password[-1] ^ 0x01])
        else:
            password = b"x"
    return manager_id, password


def cmd_connect(args):
    values = LinkValues(args)
    manager_id, password = credentials(args, values)
    plan = make_plan(option_plan(args))
    try:
        sock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET,
                             socket.SOCK_STREAM)
        if args.source:
            sock.bind((args.source, 0))
        sock.settimeout(args.timeout)
        sock.connect((args.host, args.port))
    except OSError as exc:
        sock.close()
        emit({"event": "error", "reason": "connect failed: %s" % (exc.strerror or exc)})
        return EXIT_FAILED
    emit({"event": "connected", "host": args.host, "port": args.port,
          "source": sock.getsockname()[0]})
    link = Link(sock, key=values.key, strict=not args.lenient)
    try:
        if not values.plain and not client_handshake(link, values):
            return EXIT_FAILED
        ok = serve_agent_session(link, manager_id, password, plan, emit, args.decode,
                                 code=args.auth_code)
        return EXIT_OK if ok else EXIT_FAILED
    finally:
        link.close()


# --- UDP probe -------------------------------------------------------------------

def probe_bytes(args):
    """The datagram the options ask for; only the asked fault is in it."""
    opaque = bytes.fromhex(args.opaque_hex) if args.opaque_hex else os.urandom(32)
    tail = bytes.fromhex(args.tail_hex) if args.tail_hex else os.urandom(2)
    magic = probe.MAGIC ^ 0x01 if args.bad_magic else probe.MAGIC
    data = probe.build_probe(args.msg, opaque, args.value, tail, magic)
    if args.length != probe.PROBE_SIZE:
        data = probe.resize(data, args.length)
    if args.bad_checksum and len(data) >= probe.CHECKSUM_AT + 2:
        data = bytearray(data)
        data[probe.CHECKSUM_AT + 1] ^= 0x01
        data = bytes(data)
    return data


def udp_socket(family, address, port):
    sock = socket.socket(family, socket.SOCK_DGRAM)
    try:
        sock.bind((address, port))
    except OSError:
        sock.close()
        raise
    return sock


def cmd_udp_probe(args):
    if args.length < 1 or args.length > 65507:
        raise UsageError("--length must be 1 to 65507")
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    source = args.source or ("::1" if family == socket.AF_INET6 else "127.0.0.1")
    data = probe_bytes(args)
    sockets = [udp_socket(family, source, args.source_port)]
    try:
        own_port = sockets[0].getsockname()[1]
        if args.listen_port is not None and args.listen_port != own_port:
            sockets.append(udp_socket(family, source, args.listen_port))
        emit({"event": "probe", "source": source, "source_port": own_port,
              "listen_port": sockets[-1].getsockname()[1], "host": args.host,
              "port": args.port, "length": len(data), "hex": data.hex()})
        sockets[0].sendto(data, (args.host, args.port))
        answer = wait_for_answer(sockets, args.wait)
    finally:
        for sock in sockets:
            sock.close()
    if answer is None:
        emit({"event": "no_reply", "waited": args.wait})
        return EXIT_OK if args.expect == "none" else EXIT_FAILED
    got, sender, local_port = answer
    report = {"event": "reply", "to_port": local_port, "from": _addr_text(sender[0]),
              "from_port": sender[1]}
    report.update(probe.parse_probe(got))
    report["unchanged"] = probe.unchanged_from(data, got)
    emit(report)
    good = report["checksum_ok"] and report.get("magic_ok", False)
    return EXIT_OK if args.expect == "reply" and good else EXIT_FAILED


def wait_for_answer(sockets, wait):
    """The first datagram that reaches one of the sockets within wait
    seconds: (bytes, sender, local port), or None."""
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select(sockets, [], [], left)
        for sock in ready:
            got, sender = sock.recvfrom(65536)
            return got, sender, sock.getsockname()[1]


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
    p.add_argument("--decode", help="decode every received body: e.g. int32,string,bytes:4,rest")
    p.add_argument("--lenient", action="store_true",
                   help="accept non-zero reserved words and pad bytes")


def conversation_options(p):
    p.add_argument("--script", help="JSON list of steps")
    p.add_argument("--raw-hex", action="append", metavar="HEX",
                   help="bytes sent as they are (never enciphered) before the script; repeatable")


def request_options(p):
    p.add_argument("--requests", metavar="LIST",
                   help='requests in order, "CODE[:SUB[:REPLY]],...", e.g. "10005:17001,12345"')
    p.add_argument("--script", help="JSON list of steps run after --requests")
    p.add_argument("--end", choices=ENDS, help="5 (default): send 5 and wait for the close; "
                   "close: close at once; wait: send nothing, wait for the agent to close")
    p.add_argument("--idle", type=float, help="seconds to stay idle before the end (0)")
    p.add_argument("--wait-timeout", type=float,
                   help="seconds to wait for the agent to close (10)")


def manager_options(m):
    m.add_argument("--host", default="127.0.0.1", help='127.0.0.1 (default), "::1", or "::"')
    m.add_argument("--port", type=int, default=0)
    m.add_argument("--count", type=int, default=1,
                   help="sessions to accept, served at once (0: no limit)")
    m.add_argument("--accept-timeout", type=float, default=30.0,
                   help="end when no session arrives for this long (30)")
    m.add_argument("--duration", type=float,
                   help="accept for this many seconds, whatever the count or time-out")
    m.add_argument("--silent", action="store_true",
                   help="accept and hold every connection, never answering")
    m.add_argument("--login-code", help="login reply code, one per session: e.g. 2,1 (1)")
    m.add_argument("--myid", type=int, help="DBID given (default: the agent's own, else 1)")
    m.add_argument("--cycle", type=int, help="collection cycle, seconds (30)")
    m.add_argument("--mgr-version", type=float, help="manager version (1.0)")
    m.add_argument("--dbtime", type=int, help="manager clock sent (default: now + gap)")
    m.add_argument("--gap", type=int, help="seconds added to the clock for dbtime (0)")
    m.add_argument("--act", type=int, help="collection switch (1)")
    m.add_argument("--lang", type=int, help="language of self-abnormal texts (0)")
    m.add_argument("--self", type=int, help="self-diagnosis switch (0)")
    m.add_argument("--top", type=int, help="most-severe-only switch (0)")
    m.add_argument("--plan", help="JSON list of per-session option objects; the last repeats")
    m.add_argument("--narrow-link", action="store_true",
                   help="small segments and receive buffer on every session, so that an agent "
                   "writing to a session that reads nothing soon blocks")
    request_options(m)


def connect_options(c):
    c.add_argument("--host", required=True)
    c.add_argument("--port", type=int, required=True, help="the agent's HOSTPORT")
    c.add_argument("--source", help="local address to connect from, e.g. 127.0.0.2")
    c.add_argument("--manager-id", help="instead of the key file's MANAGER_ID")
    c.add_argument("--manager-password", help="instead of the key file's MANAGER_PASSWORD")
    c.add_argument("--wrong-credentials", action="store_true",
                   help="change the last byte of the password")
    c.add_argument("--auth-code", type=int, default=10001,
                   help="code of the credential message (10000 for the refusal case)")
    request_options(c)


def probe_options(u):
    u.add_argument("--host", default="127.0.0.1", help="the agent's address")
    u.add_argument("--port", type=int, required=True, help="the agent's HOSTPORT")
    u.add_argument("--source", help="address to send from and listen on (loopback)")
    u.add_argument("--source-port", type=int, default=0)
    u.add_argument("--listen-port", type=int,
                   help="also listen here for the answer (the manager's port, or 9999)")
    u.add_argument("--msg", type=int, default=1, help="1: answer to the manager's port; 200: to 9999")
    u.add_argument("--value", type=int, default=0, help="the word at bytes 40-43")
    u.add_argument("--opaque-hex", help="bytes 8-39 (32 bytes; random by default)")
    u.add_argument("--tail-hex", help="bytes 46-47 (2 bytes; random by default)")
    u.add_argument("--bad-checksum", action="store_true", help="flip the checksum's last bit")
    u.add_argument("--bad-magic", action="store_true", help="another magic, checksum right")
    u.add_argument("--length", type=int, default=48,
                   help="send this many bytes (cut, or zero bytes added), checksum right")
    u.add_argument("--wait", type=float, default=3.0, help="seconds to wait for the answer (3)")
    u.add_argument("--expect", choices=("reply", "none"), default="reply")


def parser():
    top = argparse.ArgumentParser(description="manager peer of the agent's wire protocol")
    sub = top.add_subparsers(dest="command", required=True)

    s = sub.add_parser("server", help="listen, accept, handshake as server")
    link_options(s)
    conversation_options(s)
    s.add_argument("--host", default="127.0.0.1", help='127.0.0.1 (default), "::1", or "::" (dual stack)')
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--count", type=int, default=1, help="connections to serve, one after the other")
    s.add_argument("--accept-timeout", type=float, default=30.0)
    s.add_argument("--echo", action="store_true", help="answer every message with its own code, sub-code, body")
    s.add_argument("--short-block2", type=int, metavar="N",
                   help="send only N bytes of block 2, then half-close and report")

    c = sub.add_parser("client", help="connect, handshake as client")
    link_options(c)
    conversation_options(c)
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

    m = sub.add_parser("manager", help="be the manager the agent logs in to")
    link_options(m)
    manager_options(m)

    c = sub.add_parser("connect", help="be a manager that connects to the agent's port")
    link_options(c)
    connect_options(c)

    u = sub.add_parser("udp-probe", help="send one UDP probe and report the answer")
    probe_options(u)
    return top


COMMANDS = {"server": cmd_server, "client": cmd_client, "encode": cmd_encode,
            "decode": cmd_decode, "manager": cmd_manager, "connect": cmd_connect,
            "udp-probe": cmd_udp_probe}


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
