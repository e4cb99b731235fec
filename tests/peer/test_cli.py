"""The command-line driver as the agent's tests run it: two processes over loopback."""

import json
import os
import socket
import subprocess
import tempfile
import unittest

from support import (PEER, PYTHON, TIMEOUT, WAIT, events, finish, kinds, random_secrets, spawn,
                     write_key_file)
from velmar_peer.frame import encode_frame


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.keyfile = write_key_file(self.dir.name, random_secrets())

    def write_script(self, steps):
        path = os.path.join(self.dir.name, "script-%d.json" % len(os.listdir(self.dir.name)))
        with open(path, "w") as f:
            json.dump(steps, f)
        return path

    def server(self, *args):
        proc = spawn(self, ["server", "--keyfile", self.keyfile, "--port", "0", "--timeout", str(TIMEOUT),
                            "--accept-timeout", "10", *args])
        first = proc.stdout.readline().split()
        self.assertEqual(first[0], "PORT")
        return proc, int(first[1])

    def finish(self, proc):
        return finish(proc)

    def client(self, port, *args, host="127.0.0.1"):
        done = subprocess.run([PYTHON, PEER, "client", "--keyfile", self.keyfile, "--host", host,
                               "--port", str(port), "--timeout", str(TIMEOUT), *args],
                              stdout=subprocess.PIPE, text=True, timeout=WAIT)
        return done.returncode, events(done.stdout)

    def test_echo_round_trip_of_every_field_kind(self):
        fields = [["int32", -5], ["uint32", 4000000000], ["float", 1.5], ["double", -2.25],
                  ["int64", -2], ["uint64", 1 << 63], ["bytes", "00ff"], ["string", "abc"],
                  ["string", ""], ["null_string"], ["string_hex", "c7d1"], ["string", "abcdef", 4]]
        decode = "int32,uint32,float,double,int64,uint64,bytes:2,string,string,string,string"
        script = self.write_script([{"code": 10001, "sub": 3, "fields": fields},
                                    {"recv": 1, "decode": decode}, {"code": 5, "sub": 0},
                                    {"recv_until": 5}])
        proc, port = self.server("--echo")
        rc, out = self.client(port, "--script", script)
        src, sout = self.finish(proc)
        self.assertEqual((rc, src), (0, 0), (out, sout))
        self.assertTrue(kinds(out, "handshake")[0]["server_hello_ok"])
        self.assertTrue(kinds(sout, "handshake")[0]["client_hello_ok"])
        echoed = kinds(out, "frame")[0]
        self.assertEqual((echoed["code"], echoed["sub"], echoed["seq"]), (10001, 3, 1))
        self.assertEqual(echoed["fields"], [
            ["int32", -5], ["uint32", 4000000000], ["float", 1.5], ["double", -2.25],
            ["int64", -2], ["uint64", 1 << 63], ["bytes", "00ff"], ["string", "abc"],
            ["string", ""], ["string_hex", "c7d1"], ["string", "abc"]])
        self.assertEqual([f["seq"] for f in kinds(sout, "frame")], [1, 2])
        self.assertEqual(kinds(out, "frame")[1]["code"], 5)
        self.assertEqual(sout[-1], {"event": "closed"})

    def test_wrong_key_gets_failed(self):
        proc, port = self.server()
        rc, out = self.client(port, "--wrong-key", "--block3", "rebuild")
        src, sout = self.finish(proc)
        self.assertEqual((rc, src), (1, 1))
        self.assertEqual(kinds(out, "handshake")[0]["reason"], "peer sent failed")
        self.assertEqual(kinds(out, "handshake")[0]["received"], b"failed".hex())
        self.assertEqual(kinds(sout, "handshake")[0]["sent"], "failed")

    def test_short_block2_stops_the_handshake(self):
        proc, port = self.server("--short-block2", "100")
        rc, out = self.client(port)
        src, sout = self.finish(proc)
        self.assertEqual((rc, src), (1, 0))
        self.assertEqual(kinds(out, "handshake")[0]["reason"], "short server hello")
        self.assertEqual(kinds(sout, "drain")[0], {"event": "drain", "received": "", "closed": True})

    def test_plain_raw_frames_two_in_one_write(self):
        two = (encode_frame(7, 1, 1, b"one") + encode_frame(8, 2, 2)).hex()
        proc, port = self.server("--plain", "--echo")
        rc, out = self.client(port, "--plain", "--raw-hex", two,
                              "--script", self.write_script([{"recv": 2}]))
        src, sout = self.finish(proc)
        self.assertEqual((rc, src), (0, 0), (out, sout))
        self.assertEqual([(f["code"], f["seq"]) for f in kinds(out, "frame")], [(7, 1), (8, 2)])
        self.assertEqual(kinds(out, "frame")[0]["body"], b"one".hex())

    def test_plain_malformed_frame_is_reported(self):
        cases = {
            "wrong magic": encode_frame(1, 0, 1, magic=0),
            "sequence 0": encode_frame(1, 0, 0),
            "negative body length": encode_frame(1, 0, 1, body_len=0x80000000),
            "not a whole message": encode_frame(1, 0, 1, pad_len=95),
        }
        for name, frame in cases.items():
            with self.subTest(name):
                proc, port = self.server("--plain")
                rc, out = self.client(port, "--plain", "--raw-hex", frame.hex())
                src, sout = self.finish(proc)
                self.assertEqual((rc, src), (0, 1))
                self.assertEqual(len(kinds(sout, "error")), 1)
                self.assertEqual(out[-1], {"event": "closed"})

    def test_dual_stack_listener_takes_both_families(self):
        if not ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        proc, port = self.server("--host", "::", "--count", "2", "--plain")
        for host in ("127.0.0.1", "::1"):
            rc, _ = self.client(port, "--plain", "--script", self.write_script([{"close": True}]),
                                host=host)
            self.assertEqual(rc, 0)
        src, sout = self.finish(proc)
        self.assertEqual(src, 0)
        self.assertEqual([e["peer"] for e in kinds(sout, "accept")], ["127.0.0.1", "::1"])

    def test_encode_and_decode_commands(self):
        done = subprocess.run([PYTHON, PEER, "encode", '{"code":10001,"sub":0,"fields":[]}'],
                              stdout=subprocess.PIPE, text=True, check=True)
        self.assertEqual(json.loads(done.stdout)["frame"],
                         "62382060000000000000271100000000000000000000006000000000" "00000001"
                         + "00" * 96)
        frame = encode_frame(1, 2, 9, bytes.fromhex("00000003616263"))
        done = subprocess.run([PYTHON, PEER, "decode", frame.hex(), "--decode", "string"],
                              stdout=subprocess.PIPE, text=True, check=True)
        got = json.loads(done.stdout)
        self.assertEqual((got["code"], got["sub"], got["seq"], got["fields"]),
                         (1, 2, 9, [["string", "abc"]]))
        bad = subprocess.run([PYTHON, PEER, "decode", frame.hex()[:-2]],
                             stdout=subprocess.PIPE, text=True)
        self.assertEqual(bad.returncode, 1)


if __name__ == "__main__":
    unittest.main()
