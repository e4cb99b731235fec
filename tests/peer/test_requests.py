import unittest

from velmar_peer.requests import Exchange, exchange_of, parse_requests


class ShortFormTest(unittest.TestCase):
    def test_forms(self):
        self.assertEqual(parse_requests("10005:17001, 12345,,10004:1:list,10033:30001:2"), [
            {"request": 10005, "sub": 17001}, {"request": 12345, "sub": 0},
            {"request": 10004, "sub": 1, "reply": "list"},
            {"request": 10033, "sub": 30001, "reply": 2}])
        self.assertEqual(parse_requests(""), [])

    def test_bad_forms_are_refused_before_any_session(self):
        for text in ("x", "1:2:3:4", "10005:17001:some", "10005:a"):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    parse_requests(text)


class ExchangeTest(unittest.TestCase):
    def test_usual_exchanges(self):
        cases = {
            10002: ([], [{"code": 5, "sub": 0}], "none", []),
            10003: ([], [{"code": 5, "sub": 0}], "none", []),
            10030: ([], [{"code": 5, "sub": 0}], "none", []),
            10008: ([], [], "one", [{"code": 5, "sub": 0}]),
            51010: ([["int64", 0], ["int32", 0]], [], "one", []),
            10005: ([], [], "list", []),
            12345: ([], [], "list", []),
        }
        for code, want in cases.items():
            ex = exchange_of({"request": code})
            with self.subTest(code=code):
                self.assertEqual((ex.fields, ex.then, ex.reply, ex.after), want)

    def test_step_values_replace_the_usual_ones(self):
        ex = exchange_of({"request": 10002, "then": [], "reply": "one",
                          "fields": [["int32", 1]]})
        self.assertEqual((ex.fields, ex.then, ex.reply), ([["int32", 1]], [], "one"))

    def test_when_the_answer_is_complete(self):
        lists = Exchange(10005)
        self.assertTrue(lists.wants_more([]))
        self.assertTrue(lists.wants_more([1, 1]))
        self.assertFalse(lists.wants_more([1, 5]))
        self.assertFalse(lists.wants_more([16]))
        self.assertFalse(lists.wants_more([2]))
        self.assertFalse(Exchange(10002).wants_more([]))
        self.assertTrue(Exchange(1, reply="one").wants_more([]))
        self.assertFalse(Exchange(1, reply="one").wants_more([1]))
        self.assertTrue(Exchange(1, reply=2).wants_more([16]))
        self.assertFalse(Exchange(1, reply=2).wants_more([16, 30]))
        self.assertFalse(Exchange(1, reply=0).wants_more([]))

    def test_bad_reply_modes(self):
        for reply in ("some", -1, True, 1.5):
            with self.subTest(reply=reply):
                with self.assertRaises(ValueError):
                    Exchange(1, reply=reply)


if __name__ == "__main__":
    unittest.main()
