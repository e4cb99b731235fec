"""The manager's sessions, run in process against a hand-written agent side."""

import socket
import unittest

from fake_agent import read_login_reply, read_strings, registration_body, serve_requests
from support import TIMEOUT, random_secrets, run_in_thread
from velmar_peer.link import Link
from velmar_peer.manager import SessionPlan, serve_agent_session, serve_monitor_session
from velmar_peer.requests import parse_requests


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.s = random_secrets()
        self.events = []

    def linked_pair(self):
        """(manager link, agent link) over a connected socket pair."""
        a, b = socket.socketpair()
        for sock in (a, b):
            sock.settimeout(TIMEOUT)
            self.addCleanup(sock.close)
        return Link(a, self.s["key"]), Link(b, self.s["key"])

    def run_both(self, manager_fn, agent_fn):
        """Runs the agent side on a thread and the manager side here;
        returns (manager result, agent result)."""
        agent = run_in_thread(agent_fn)
        result = manager_fn()
        agent_result, error = agent()
        if error is not None:
            raise error
        return result, agent_result

    def kinds(self, name):
        return [e for e in self.events if e["event"] == name]


class MonitorSessionTest(SessionTest):
    """The agent connected to the manager: registration, login, requests."""

    def agent_session(self, agent, registration, answers):
        agent.handshake_client(self.s["banner"], self.s["hello"])
        agent.send_frame(10001, 0, registration)
        reply = agent.recv_frame()
        if reply.code != 1:
            agent.close()
            return {"login": reply.code, "body": reply.body}
        values = read_login_reply(reply.body)
        agent.send_frame(1, 0)
        seen = serve_requests(agent, answers)
        agent.close()
        return {"login": 1, "values": values, "seen": seen}

    def manager_session(self, manager, plan):
        manager.handshake_server(self.s["banner"], self.s["version"])
        return serve_monitor_session(manager, plan, self.events.append)

    def test_login_and_request_loop(self):
        manager, agent = self.linked_pair()
        steps = parse_requests("10005:17001,12345,10002,10004:1")
        plan = SessionPlan(myid=77, cycle=5, mgr_version=2.0, dbtime=1234, act=2, lang=1,
                           self_=1, top=1, steps=steps)
        answers = {(10005, 17001): [(1, b"\x00\x00\x00\x07"), (1, b""), (5, b"")],
                   10002: "consume", (10004, 1): [(5, b"")]}
        ok, got = self.run_both(lambda: self.manager_session(manager, plan),
                                lambda: self.agent_session(agent, registration_body(DBID=9),
                                                           answers))
        self.assertTrue(ok, self.events)
        self.assertEqual(got["values"], {"myid": 77, "cycle": 5, "mgrversion": 2.0,
                                         "dbtime": 1234, "act": 2, "lang": 1, "self": 1,
                                         "topalert": 1})
        self.assertEqual(got["seen"], [(10005, 17001), (12345, 0), (10002, 0), (10004, 1),
                                       (5, 0)])
        reg = self.kinds("registration")[0]
        self.assertEqual((reg["fields"]["DBID"], reg["problems"]), (9, []))
        self.assertTrue(self.kinds("login_ack")[0]["ok"])
        self.assertEqual([(r["request"], r["codes"]) for r in self.kinds("reply")],
                         [(10005, [1, 1, 5]), (12345, [16]), (10002, []), (10004, [5])])
        results = [f["result"] for f in self.kinds("frame")]
        self.assertEqual(results, ["OK", "OK", "END", "UNSUPPORT", "END"])
        self.assertEqual(self.kinds("drain")[0]["closed"], True)
        self.assertEqual(self.kinds("drain")[0]["received"], "")

    def test_refused_login_sends_the_code_alone(self):
        manager, agent = self.linked_pair()
        ok, got = self.run_both(lambda: self.manager_session(manager, SessionPlan(login_code=2)),
                                lambda: self.agent_session(agent, registration_body(), {}))
        self.assertTrue(ok, self.events)
        self.assertEqual((got["login"], got["body"]), (2, b""))
        self.assertEqual(self.kinds("login"), [{"event": "login", "code": 2}])

    def test_agent_closing_before_the_answer_fails_the_request(self):
        manager, agent = self.linked_pair()

        def agent_side():
            agent.handshake_client(self.s["banner"], self.s["hello"])
            agent.send_frame(10001, 0, registration_body())
            agent.recv_frame()
            agent.send_frame(1, 0)
            agent.recv_frame()
            agent.close()

        ok, _ = self.run_both(lambda: self.manager_session(
            manager, SessionPlan(steps=parse_requests("10005:17001"))), agent_side)
        self.assertFalse(ok)
        self.assertEqual(self.kinds("error")[0]["reason"], "closed before the answer to 10005")

    def test_other_first_message_is_an_error(self):
        manager, agent = self.linked_pair()

        def agent_side():
            agent.handshake_client(self.s["banner"], self.s["hello"])
            agent.send_frame(10005, 0)

        ok, _ = self.run_both(lambda: self.manager_session(manager, SessionPlan()), agent_side)
        self.assertFalse(ok)
        self.assertEqual(self.kinds("error")[0]["reason"],
                         "expected the registration 10001, got 10005")


class AgentSessionTest(SessionTest):
    """The manager connected to the agent's port: credentials, then requests."""

    def agent_server(self, agent, replies, answers=None):
        agent.handshake_server(self.s["banner"], self.s["version"])
        first = agent.recv_frame()
        for code in replies:
            agent.send_frame(code, 0)
        seen = serve_requests(agent, answers) if answers is not None else []
        agent.close()
        return first.code, read_strings(first.body), seen

    def manager_side(self, manager, plan, code=10001, password=b"pw"):
        manager.handshake_client(self.s["banner"], self.s["hello"])
        return serve_agent_session(manager, b"mgr", password, plan, self.events.append,
                                   code=code)

    def test_accepted_then_requests(self):
        manager, agent = self.linked_pair()
        plan = SessionPlan(steps=parse_requests("10032:20,10032:21"))
        ok, (code, strings, seen) = self.run_both(
            lambda: self.manager_side(manager, plan),
            lambda: self.agent_server(agent, [1], {(10032, 20): [(5, b"")]}))
        self.assertTrue(ok, self.events)
        self.assertEqual((code, strings), (10001, [b"mgr", b"pw"]))
        self.assertEqual(self.kinds("auth")[0],
                         {"event": "auth", "code": 1, "result": "OK", "replies": [1]})
        self.assertEqual(seen, [(10032, 20), (10032, 21), (5, 0)])
        self.assertEqual([r["codes"] for r in self.kinds("reply")], [[5], [16]])

    def test_refusals(self):
        cases = [(10001, [2], 2, [2]), (10001, [30], 30, [30]), (10000, [16, 30], 30, [16, 30])]
        for code, replies, last, seen_codes in cases:
            with self.subTest(code=code, replies=replies):
                self.events = []
                manager, agent = self.linked_pair()
                ok, _ = self.run_both(lambda: self.manager_side(manager, SessionPlan(), code),
                                      lambda: self.agent_server(agent, replies))
                self.assertTrue(ok, self.events)
                auth = self.kinds("auth")[0]
                self.assertEqual((auth["code"], auth["replies"]), (last, seen_codes))
                self.assertTrue(self.kinds("drain")[0]["closed"])

    def test_agent_closing_without_an_answer(self):
        manager, agent = self.linked_pair()
        ok, _ = self.run_both(lambda: self.manager_side(manager, SessionPlan()),
                              lambda: self.agent_server(agent, []))
        self.assertFalse(ok)
        self.assertEqual(self.kinds("auth")[0]["code"], None)


if __name__ == "__main__":
    unittest.main()
