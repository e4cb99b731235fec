"""The manager, connect and udp-probe commands against a hand-written agent side."""

import json
import os
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from fake_agent import read_login_reply, read_strings, registration_body, serve_requests
from support import (PEER, PYTHON, TIMEOUT, WAIT, events, finish, kinds, random_secrets, spawn,
                     write_key_file)
from test_probe import reference_checksum
from velmar_peer.link import Link


def fill_until_blocked(sock):
    """Writes to sock until it has stayed unwritable for half a second; the
    bytes it took."""
    taken = 0
    chunk = b"x" * 4096
    with select.epoll() as ep:
        ep.register(sock.fileno(), select.EPOLLOUT)
        while ep.poll(0.5):
            try:
                taken += sock.send(chunk, socket.MSG_DONTWAIT)
            except BlockingIOError:
                pass
    return taken


class CliSessionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.s = random_secrets()
        self.manager_id = os.urandom(6).hex().encode()
        self.password = os.urandom(8).hex().encode()
        self.keyfile = write_key_file(self.dir.name, self.s, {
            "MANAGER_ID": self.manager_id, "MANAGER_PASSWORD": self.password})

    def write_json(self, value):
        path = os.path.join(self.dir.name, "f%d.json" % len(os.listdir(self.dir.name)))
        with open(path, "w") as f:
            json.dump(value, f)
        return path

    def spawn(self, command, *args, stderr=None):
        return spawn(self, [command, "--keyfile", self.keyfile, "--timeout", str(TIMEOUT), *args],
                     stderr)

    def finish(self, proc):
        return finish(proc)

    def agent_link(self, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.addCleanup(sock.close)
        link = Link(sock, self.s["key"])
        link.handshake_client(self.s["banner"], self.s["hello"])
        return link


class ManagerCommandTest(CliSessionTest):
    def manager(self, *args):
        proc = self.spawn("manager", "--port", "0", "--accept-timeout", "10",
                          "--wait-timeout", "3", *args)
        first = proc.stdout.readline().split()
        self.assertEqual(first[0], "PORT")
        return proc, int(first[1])

    def login(self, link, **registration):
        link.send_frame(10001, 0, registration_body(**registration))
        reply = link.recv_frame()
        if reply.code == 1:
            link.send_frame(1, 0)
        return reply

    def test_registration_login_values_and_requests(self):
        proc, port = self.manager("--myid", "4242", "--cycle", "7", "--gap", "-100", "--act", "2",
                                  "--lang", "1", "--self", "1", "--top", "1",
                                  "--mgr-version", "3.25", "--requests", "10005:17001,777")
        link = self.agent_link(port)
        before = int(time.time())
        reply = self.login(link, DBID=12, CONF=0, HOST="h1")
        values = read_login_reply(reply.body)
        seen = serve_requests(link, {(10005, 17001): [(1, b"\x00\x00\x00\x01"), (5, b"")]})
        link.close()
        rc, out = self.finish(proc)
        self.assertEqual(rc, 0, out)
        self.assertLessEqual(abs(values.pop("dbtime") - (before - 100)), 2)
        self.assertEqual(values, {"myid": 4242, "cycle": 7, "mgrversion": 3.25, "act": 2,
                                  "lang": 1, "self": 1, "topalert": 1})
        self.assertEqual(seen, [(10005, 17001), (777, 0), (5, 0)])
        self.assertEqual(kinds(out, "accept")[0]["session"], 1)
        self.assertTrue(kinds(out, "handshake")[0]["client_hello_ok"])
        reg = kinds(out, "registration")[0]
        self.assertEqual((reg["fields"]["DBID"], reg["fields"]["CONF"], reg["fields"]["HOST"]),
                         (12, 0, "h1"))
        self.assertEqual(kinds(out, "login")[0]["values"]["myid"], 4242)
        self.assertTrue(kinds(out, "login_ack")[0]["ok"])
        self.assertEqual([r["codes"] for r in kinds(out, "reply")], [[1, 5], [16]])
        self.assertEqual(kinds(out, "session_end")[0]["ok"], True)
        self.assertTrue(all(e["session"] == 1 for e in out))

    def test_login_codes_per_session_and_plan_file(self):
        plan = self.write_json([{}, {"end": "close", "myid": 5}, {"requests": "12345"}])
        proc, port = self.manager("--count", "3", "--login-code", "2,1", "--plan", plan)
        codes = []
        for _ in range(3):
            link = self.agent_link(port)
            reply = self.login(link)
            codes.append(reply.code)
            if reply.code == 1:
                codes.append(read_login_reply(reply.body)["myid"])
                serve_requests(link, {})
            link.close()
        rc, out = self.finish(proc)
        self.assertEqual(rc, 0, out)
        # Refused; accepted with myid 5 and closed; accepted with the agent's own
        # DBID (none: 1), the last login code and plan entry serving on.
        self.assertEqual(codes, [2, 1, 5, 1, 1])
        self.assertEqual([(e["session"], e["how"]) for e in kinds(out, "end")], [(2, "close")])
        self.assertEqual([(e["session"], e["request"], e["codes"]) for e in kinds(out, "reply")],
                         [(3, 12345, [16])])

    def test_silent_manager_holds_every_connection(self):
        proc, port = self.manager("--silent", "--count", "0", "--duration", "2.5")
        socks = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                 for _ in range(3)]
        for sock in socks:
            self.addCleanup(sock.close)
        socks[0].sendall(b"x" * 128)
        time.sleep(0.3)
        socks[0].close()
        socks[1].settimeout(0.5)
        with self.assertRaises(socket.timeout):
            socks[1].recv(1)  # nothing is ever sent
        rc, out = self.finish(proc)
        self.assertEqual(rc, 0, out)
        self.assertEqual([e["open"] for e in kinds(out, "accept")], [1, 2, 3])
        closed = kinds(out, "closed")
        self.assertEqual((closed[0]["session"], closed[0]["received"], closed[0]["open"]),
                         (1, 128, 2))
        self.assertEqual(sorted(e["session"] for e in kinds(out, "released")), [2, 3])

    def test_narrow_link_bounds_what_a_session_that_reads_nothing_takes(self):
        # The session holds without reading; the agent side writes until the
        # link takes nothing more.  Loopback's defaults take megabytes here.
        gate = os.path.join(self.dir.name, "gate")
        plan = self.write_json([{"script": [{"hold_until_file": gate, "every": 600,
                                             "limit": 60}]}])
        proc, port = self.manager("--narrow-link", "--plan", plan)
        link = self.agent_link(port)
        self.assertEqual(self.login(link).code, 1)
        taken = fill_until_blocked(link.sock)
        open(gate, "w").close()
        link.close()
        self.finish(proc)
        self.assertLess(taken, 256 * 1024)

    def test_accept_timeout_with_a_count_fails(self):
        proc = self.spawn("manager", "--port", "0", "--accept-timeout", "0.3")
        proc.stdout.readline()
        rc, out = self.finish(proc)
        self.assertEqual((rc, out), (1, [{"event": "error", "reason": "accept timeout"}]))

    def test_bad_plan_is_a_usage_error(self):
        plan = self.write_json([{"colour": "red"}])
        proc = self.spawn("manager", "--port", "0", "--plan", plan, stderr=subprocess.DEVNULL)
        rc, _ = self.finish(proc)
        self.assertEqual(rc, 2)


class ConnectCommandTest(CliSessionTest):
    def agent_server(self, replies, answers=None, host="127.0.0.1"):
        """A one-connection agent port on a thread; returns (port, result getter)."""
        lsock = socket.socket()
        self.addCleanup(lsock.close)
        lsock.bind((host, 0))
        lsock.listen(1)
        lsock.settimeout(WAIT)
        out = {}

        def serve():
            conn, addr = lsock.accept()
            conn.settimeout(TIMEOUT)
            link = Link(conn, self.s["key"])
            link.handshake_server(self.s["banner"], self.s["version"])
            first = link.recv_frame()
            for code in replies:
                link.send_frame(code, 0)
            out["seen"] = serve_requests(link, answers) if answers is not None else []
            out["first"] = (first.code, read_strings(first.body), addr[0])
            link.close()

        t = threading.Thread(target=serve)
        t.start()

        def result():
            t.join(WAIT)
            return out
        return lsock.getsockname()[1], result

    def connect(self, port, *args):
        proc = self.spawn("connect", "--host", "127.0.0.1", "--port", str(port),
                          "--wait-timeout", "3", *args)
        return self.finish(proc)

    def test_credentials_from_the_key_file_then_requests(self):
        port, result = self.agent_server([1], {(10005, 17002): [(5, b"")]})
        rc, out = self.connect(port, "--requests", "10005:17002", "--source", "127.0.0.2")
        got = result()
        self.assertEqual(rc, 0, out)
        self.assertEqual(got["first"], (10001, [self.manager_id, self.password], "127.0.0.2"))
        self.assertEqual(got["seen"], [(10005, 17002), (5, 0)])
        self.assertEqual(kinds(out, "connected")[0]["source"], "127.0.0.2")
        self.assertEqual(kinds(out, "auth")[0]["code"], 1)
        text = json.dumps(out)
        self.assertNotIn(self.password.decode(), text)
        self.assertNotIn(self.manager_id.decode(), text)

    def test_wrong_credentials_and_pre_login_message(self):
        port, result = self.agent_server([2])
        rc, out = self.connect(port, "--wrong-credentials")
        self.assertEqual(rc, 0, out)
        sent = result()["first"][1]
        self.assertEqual(sent[0], self.manager_id)
        self.assertNotEqual(sent[1], self.password)
        self.assertEqual(len(sent[1]), len(self.password))
        self.assertEqual(kinds(out, "auth")[0]["code"], 2)

        port, result = self.agent_server([16, 30])
        rc, out = self.connect(port, "--auth-code", "10000", "--manager-id", "a" * 40)
        self.assertEqual(rc, 0, out)
        self.assertEqual(result()["first"][:2], (10000, [b"a" * 40, self.password]))
        self.assertEqual(kinds(out, "auth")[0]["replies"], [16, 30])

    def test_refused_connection_is_reported(self):
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        port = lsock.getsockname()[1]
        lsock.close()
        rc, out = self.connect(port)
        self.assertEqual(rc, 1)
        self.assertTrue(kinds(out, "error")[0]["reason"].startswith("connect failed"))


class UdpProbeCommandTest(CliSessionTest):
    """Against a responder that checks a probe by hand and answers as the agent
    does: message 1, new checksum, to the port given for the message."""

    def responder(self, ports):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(WAIT)
        got = {}

        def serve():
            try:
                data, sender = sock.recvfrom(100)
            except OSError:
                return
            got["data"], got["sender"] = data, sender
            zeroed = data[:44] + b"\0\0" + data[46:]
            magic, msg = struct.unpack_from(">II", data)
            if (len(data) != 48 or reference_checksum(zeroed) != struct.unpack_from(">H", data, 44)[0]
                    or magic != 0x62382060 or msg not in ports):
                return
            answer = bytearray(data)
            answer[4:8] = struct.pack(">I", 1)
            answer[44:46] = b"\0\0"
            answer[44:46] = struct.pack(">H", reference_checksum(bytes(answer)))
            sock.sendto(bytes(answer), (sender[0], ports[msg] or sender[1]))

        t = threading.Thread(target=serve)
        t.start()
        self.addCleanup(t.join, WAIT)
        return sock.getsockname()[1], got

    def probe(self, *args):
        done = subprocess.run([PYTHON, PEER, "udp-probe", "--wait", "1", *args],
                              stdout=subprocess.PIPE, text=True, timeout=WAIT)
        return done.returncode, events(done.stdout)

    def free_udp_port(self, host):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((host, 0))
            return s.getsockname()[1]

    def test_answer_to_another_port_is_decoded_and_checked(self):
        listen = self.free_udp_port("127.0.0.2")
        port, got = self.responder({200: listen})
        rc, out = self.probe("--port", str(port), "--source", "127.0.0.2", "--msg", "200",
                             "--value", "99", "--listen-port", str(listen))
        self.assertEqual(rc, 0, out)
        sent = kinds(out, "probe")[0]
        reply = kinds(out, "reply")[0]
        self.assertEqual(got["sender"], ("127.0.0.2", sent["source_port"]))
        self.assertEqual(bytes.fromhex(sent["hex"]), got["data"])
        self.assertEqual((reply["to_port"], reply["msg"], reply["value"], reply["checksum_ok"],
                          reply["unchanged"], reply["from_port"]),
                         (listen, 1, 99, True, True, port))

    def test_answer_to_the_source_port(self):
        port, _ = self.responder({1: None})
        rc, out = self.probe("--port", str(port), "--opaque-hex", "ab" * 32, "--tail-hex", "0102")
        self.assertEqual(rc, 0, out)
        reply = kinds(out, "reply")[0]
        self.assertEqual((reply["opaque"], reply["tail"], reply["to_port"]),
                         ("ab" * 32, "0102", kinds(out, "probe")[0]["source_port"]))

    def test_faulty_probes_get_no_answer(self):
        cases = [("--bad-checksum",), ("--bad-magic",), ("--length", "49"), ("--length", "47"),
                 ("--msg", "7")]
        for args in cases:
            with self.subTest(args=args):
                port, got = self.responder({1: None})
                # The responder decides at once; a short wait shows no answer.
                rc, out = self.probe("--port", str(port), "--expect", "none", "--wait", "0.3",
                                     *args)
                self.assertEqual(rc, 0, out)
                self.assertEqual(kinds(out, "no_reply"), [{"event": "no_reply", "waited": 0.3}])
                self.assertEqual(len(got["data"]), int(args[1]) if args[0] == "--length" else 48)

    def test_expecting_an_answer_that_never_comes_fails(self):
        port, _ = self.responder({})
        rc, out = self.probe("--port", str(port), "--wait", "0.3")
        self.assertEqual(rc, 1)
        self.assertEqual(len(kinds(out, "no_reply")), 1)


if __name__ == "__main__":
    unittest.main()
