"""Alert definitions and self-diagnosis items the manager sends, the events it
pulls, and event sessions told apart from monitor sessions by their type."""

import math
import socket
import struct
import unittest

from fake_agent import registration_body, serve_requests
from support import TIMEOUT, random_secrets, run_in_thread
from test_cli_sessions import CliSessionTest
from velmar_peer.alerts import (ALERT_FIELDS, EVENT_FIELDS, SELFDIAG_FIELDS, alert_body,
                                decode_event, decode_selfdiag, selfdiag_body)
from velmar_peer.link import Link
from velmar_peer.manager import SessionPlan, serve_monitor_session
from velmar_peer.requests import exchange_of
from velmar_peer.script import ScriptError


def text(data):
    data = data if isinstance(data, bytes) else data.encode("utf-8")
    return struct.pack(">i", len(data)) + data


# A definition written by hand from the wire table of 10003, apart from the encoder.
DEFINITION = dict(
    myid=(1 << 40) + 7, item=103, name="sessions", severe=3, alert=1, alertstate=2, cycle=60,
    thr=5.5, compare=4, str1="p" * 600, str2="two", str3="", num1=1.0, num2=-2.0, num3=0.25,
    str4="four", str5="five", str6="six", num4=3.0, num5=1.0, num6=-0.5, starthour=22,
    endhour=-1, altopt=0x80 | 0x7F, count=3, dur=0xFFFFFFFF, str7="select 1", str8="eight")


def hand_definition(d):
    return b"".join([
        struct.pack(">qI", d["myid"], d["item"]), text(d["name"]),
        struct.pack(">IIIIfI", d["severe"], d["alert"], d["alertstate"], d["cycle"], d["thr"],
                    d["compare"]),
        text(d["str1"]), text(d["str2"]), text(d["str3"]),
        struct.pack(">fff", d["num1"], d["num2"], d["num3"]),
        text(d["str4"]), text(d["str5"]), text(d["str6"]),
        struct.pack(">fffiiIII", d["num4"], d["num5"], d["num6"], d["starthour"], d["endhour"],
                    d["altopt"], d["count"], d["dur"]),
        text(d["str7"]), text(d["str8"]),
    ])


ITEM = dict(myname="db check", myact=2, mytype=3, mytypeid=31, myopt=-1, severe=4, thresh=0.5,
            alertitem=3, status=0, mymsg="%s down %d", myip="10.0.0.9", lastdt=0x80000001, nUp=1,
            nin=0, szStr1="ip", szStr2="tns", fCurVal=95.25)


def hand_selfdiag(r):
    return b"".join([
        text(r["myname"]),
        struct.pack(">iiiiidii", r["myact"], r["mytype"], r["mytypeid"], r["myopt"], r["severe"],
                    r["thresh"], r["alertitem"], r["status"]),
        text(r["mymsg"]), text(r["myip"]),
        struct.pack(">Iii", r["lastdt"], r["nUp"], r["nin"]),
        text(r["szStr1"]), text(r["szStr2"]), struct.pack(">f", r["fCurVal"]),
    ])


EVENT = dict(MYID=-3, ID=103, EVENT="sessions", msg="session count 6 >= 5", severe=3, alert=3,
             thr=5.0, value="6.00", text="", myrecval="", nRecover=0, compare=0, usecompare=1,
             valtype=1, fResVal=6.0, fThrVal=5.0, fSubVal=0.0, fSubThrVal=-1.5, szResVal="",
             szThreshVal="limit", szSubVal="sub")


def hand_event(e):
    return b"".join([
        struct.pack(">qI", e["MYID"], e["ID"]), text(e["EVENT"]), text(e["msg"]),
        struct.pack(">IIf", e["severe"], e["alert"], e["thr"]),
        text(e["value"]), text(e["text"]), text(e["myrecval"]),
        struct.pack(">iIiiffff", e["nRecover"], e["compare"], e["usecompare"], e["valtype"],
                    e["fResVal"], e["fThrVal"], e["fSubVal"], e["fSubThrVal"]),
        text(e["szResVal"]), text(e["szThreshVal"]), text(e["szSubVal"]),
    ])


class EncodingTest(unittest.TestCase):
    def test_definition_in_wire_order(self):
        self.assertEqual(alert_body(DEFINITION), hand_definition(DEFINITION))
        self.assertEqual([n for n, _, _ in ALERT_FIELDS], list(DEFINITION))

    def test_absent_definition_fields_are_zero_or_empty(self):
        zero = {n: ("" if k == "string" else 0) for n, k, _ in ALERT_FIELDS}
        self.assertEqual(alert_body({}), hand_definition(zero))
        # 8 texts of length 0, 2 eight-byte and 18 four-byte numbers
        self.assertEqual(len(alert_body({})), 8 * 4 + 8 + 19 * 4)

    def test_self_diagnosis_item_in_wire_order(self):
        self.assertEqual(selfdiag_body(ITEM), hand_selfdiag(ITEM))
        names = [n for n, _, _ in SELFDIAG_FIELDS]
        self.assertLess(names.index("nUp"), names.index("nin"))
        self.assertEqual(decode_selfdiag(selfdiag_body(ITEM)), (ITEM, []))

    def test_texts_as_bytes_and_unknown_names(self):
        body = alert_body({"name": {"hex": "c7d1b1db"}, "str2": b"\xff"})
        self.assertEqual(body[12:20], bytes.fromhex("00000004c7d1b1db"))
        with self.assertRaises(ValueError):
            alert_body({"colour": 1})


class EventDecodeTest(unittest.TestCase):
    def test_every_field_by_name(self):
        values, problems = decode_event(hand_event(EVENT))
        self.assertEqual(problems, [])
        self.assertEqual(list(values), [n for n, _, _ in EVENT_FIELDS])
        self.assertEqual(values, EVENT)

    def test_problems(self):
        cases = [
            ("text at its max", hand_event(dict(EVENT, value="x" * 32)),
             ["value: 32 bytes, at most 31 allowed"]),
            ("text one below", hand_event(dict(EVENT, text="t" * 512)), []),
            ("short body", hand_event(EVENT)[:-3], ["body ends inside szSubVal"]),
            ("trailing bytes", hand_event(EVENT) + b"\0\0", ["2 bytes after the last field"]),
        ]
        for name, body, want in cases:
            with self.subTest(name):
                self.assertEqual(decode_event(body)[1], want)

    def test_odd_values(self):
        body = hand_event(dict(EVENT, EVENT=b"\xc7\xd1", fSubVal=math.nan, thr=math.inf))
        values, _ = decode_event(body)
        self.assertEqual(values["EVENT"], {"hex": "c7d1"})
        self.assertEqual((values["fSubVal"], values["thr"]), ("nan", "inf"))


class ListStepTest(unittest.TestCase):
    def test_list_of_a_request_becomes_its_messages(self):
        ex = exchange_of({"request": 10003, "list": [DEFINITION, {"myid": 2}]})
        self.assertEqual([m["code"] for m in ex.then], [1, 1, 5])
        self.assertEqual(ex.then[0]["fields"], [["bytes", hand_definition(DEFINITION).hex()]])
        self.assertEqual(ex.reply, "none")
        ex = exchange_of({"request": 10030, "list": [ITEM]})
        self.assertEqual(ex.then[0]["fields"], [["bytes", hand_selfdiag(ITEM).hex()]])
        self.assertEqual(exchange_of({"request": 10003, "list": []}).then, [{"code": 5, "sub": 0}])

    def test_list_only_where_it_belongs(self):
        for step in ({"request": 10005, "list": []},
                     {"request": 10003, "list": [], "then": []}):
            with self.subTest(step=step):
                with self.assertRaises(ValueError):
                    exchange_of(step)


class EventSessionTest(unittest.TestCase):
    """A manager session that picks its plan by the registration's type, sends
    a definition list and pulls both kinds of event."""

    def setUp(self):
        self.s = random_secrets()
        self.events = []

    def run_session(self, sesstype, plans, answers):
        a, b = socket.socketpair()
        for sock in (a, b):
            sock.settimeout(TIMEOUT)
            self.addCleanup(sock.close)
        manager, agent = Link(a, self.s["key"]), Link(b, self.s["key"])
        lists = []

        def agent_side():
            agent.handshake_client(self.s["banner"], self.s["hello"])
            agent.send_frame(10001, 0, registration_body(SESSTYPE=sesstype))
            agent.recv_frame()
            agent.send_frame(1, 0)
            seen = []
            while True:
                request = agent.recv_frame()
                seen.append((request.code, request.sub))
                if request.code == 5:
                    break
                if request.code == 10003:  # keep the list's bodies
                    while not lists or lists[-1][0] == 1:
                        item = agent.recv_frame()
                        lists.append((item.code, item.body))
                    continue
                for code, body in answers[(request.code, request.sub)]:
                    agent.send_frame(code, 0, body)
            agent.close()
            return seen

        other = run_in_thread(agent_side)
        manager.handshake_server(self.s["banner"], self.s["version"])
        ok = serve_monitor_session(manager, lambda t: plans[t], self.events.append)
        seen, error = other()
        if error is not None:
            raise error
        return ok, seen, lists

    def test_event_session_decodes_records(self):
        steps = [{"request": 10004, "sub": 1, "records": "event"},
                 {"request": 10004, "sub": 10, "records": "selfdiag"}]
        plans = {1: SessionPlan(steps=[{"request": 10003, "list": [DEFINITION]}]),
                 2: SessionPlan(steps=steps)}
        recovery = dict(EVENT, msg="clear", nRecover=1, myrecval="3.00", text="back to 3")
        answers = {(10004, 1): [(1, hand_event(EVENT)), (1, hand_event(recovery)), (5, b"")],
                   (10004, 10): [(1, hand_selfdiag(ITEM)), (5, b"")]}
        ok, seen, lists = self.run_session(2, plans, answers)
        self.assertTrue(ok, self.events)
        self.assertEqual(seen, [(10004, 1), (10004, 10), (5, 0)])
        records = [(e["record"], e["problems"]) for e in self.events if "record" in e]
        self.assertEqual(records, [(EVENT, []), (recovery, []), (ITEM, [])])
        self.assertEqual(lists, [])

    def test_monitor_session_sends_the_list(self):
        plans = {1: SessionPlan(steps=[{"request": 10003, "list": [DEFINITION, {"myid": 9}]}]),
                 2: SessionPlan()}
        ok, seen, lists = self.run_session(1, plans, {})
        self.assertTrue(ok, self.events)
        self.assertEqual(seen, [(10003, 0), (5, 0)])
        self.assertEqual(lists, [(1, hand_definition(DEFINITION)), (1, alert_body({"myid": 9})),
                                 (5, b"")])

    def test_unknown_record_kind(self):
        plans = {2: SessionPlan(steps=[{"request": 10004, "sub": 1, "records": "nope"}])}
        with self.assertRaises(ScriptError):
            self.run_session(2, plans, {(10004, 1): [(5, b"")]})


class TypedPlanTest(CliSessionTest):
    """peer.py manager with plan entries for one session type."""

    def test_sessions_of_a_type_follow_their_own_entries(self):
        plan = self.write_json([
            {"requests": "12345"},
            {"sesstype": 2, "requests": "10004:1", "cycle": 7},
            {"sesstype": 2, "requests": "10004:10", "cycle": 8},
        ])
        proc = self.spawn("manager", "--port", "0", "--count", "4", "--accept-timeout", "10",
                          "--wait-timeout", "3", "--plan", plan)
        port = int(proc.stdout.readline().split()[1])
        seen = []
        for sesstype in (2, 1, 2, 2):
            link = self.agent_link(port)
            link.send_frame(10001, 0, registration_body(SESSTYPE=sesstype))
            reply = link.recv_frame()
            link.send_frame(1, 0)
            seen.append((sesstype, struct.unpack(">qi", reply.body[:12])[1],
                         serve_requests(link, {})))
            link.close()
        status, evts = self.finish(proc)
        self.assertEqual(status, 0, evts)
        self.assertEqual(seen, [(2, 7, [(10004, 1), (5, 0)]), (1, 30, [(12345, 0), (5, 0)]),
                                (2, 8, [(10004, 10), (5, 0)]), (2, 8, [(10004, 10), (5, 0)])])


if __name__ == "__main__":
    unittest.main()
