import unittest

from velmar_peer.login import LoginReply, credentials_body
from velmar_peer.manager import SessionPlan


class LoginReplyTest(unittest.TestCase):
    def test_golden_body_from_the_field_table(self):
        reply = LoginReply(myid=0x0102030405060708, cycle=30, mgrversion=1.5,
                           dbtime=1700000000, act=2, lang=1, self_=1, topalert=1)
        want = bytes.fromhex(
            "0102030405060708"  # int64 myid
            "0000001e"          # int32 cycle 30
            "3fc00000"          # float mgrversion 1.5
            "6553f100"          # int32 dbtime 1700000000
            "00000002"          # int32 act
            "00000001"          # int32 lang
            "00000001"          # int32 self
            "00000001")         # int32 topalert
        self.assertEqual(reply.body(), want)

    def test_negative_values_are_twos_complement(self):
        body = LoginReply(myid=-1, cycle=-5, mgrversion=-2.0, dbtime=0, act=0).body()
        self.assertEqual(body[:16].hex(), "ffffffffffffffff" "fffffffb" "c0000000")
        self.assertEqual(len(body), 36)

    def test_report_shows_the_version_the_agent_receives(self):
        self.assertEqual(LoginReply(mgrversion=7.1).to_json()["mgrversion"],
                         7.099999904632568)


class PlanDefaultsTest(unittest.TestCase):
    def test_myid_keeps_the_agents_own_else_one(self):
        plan = SessionPlan()
        self.assertEqual(plan.login_reply(42, now=100).myid, 42)
        self.assertEqual(plan.login_reply(0, now=100).myid, 1)
        self.assertEqual(plan.login_reply(-3, now=100).myid, 1)
        self.assertEqual(plan.login_reply(None, now=100).myid, 1)
        self.assertEqual(SessionPlan(myid=77).login_reply(42, now=100).myid, 77)

    def test_dbtime_is_the_clock_plus_the_gap_unless_given(self):
        self.assertEqual(SessionPlan(gap=-60).login_reply(1, now=1000.7).dbtime, 940)
        self.assertEqual(SessionPlan(gap=5, dbtime=12).login_reply(1, now=1000).dbtime, 12)

    def test_every_value_reaches_the_reply(self):
        plan = SessionPlan(myid=9, cycle=3, mgr_version=2.5, dbtime=4, act=2, lang=1, self_=1,
                           top=1)
        self.assertEqual(plan.login_reply(0).to_json(),
                         {"myid": 9, "cycle": 3, "mgrversion": 2.5, "dbtime": 4, "act": 2,
                          "lang": 1, "self": 1, "topalert": 1})

    def test_unknown_end_is_refused(self):
        with self.assertRaises(ValueError):
            SessionPlan(end="later")


class CredentialsTest(unittest.TestCase):
    def test_two_strings(self):
        self.assertEqual(credentials_body(b"mgr", b"pw").hex(),
                         "00000003" "6d6772" "00000002" "7077")

    def test_long_texts_go_out_whole(self):
        body = credentials_body(b"i" * 40, b"")
        self.assertEqual(len(body), 4 + 40 + 4)


if __name__ == "__main__":
    unittest.main()
