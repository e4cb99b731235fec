"""Requests of the manager and the shape of their answers.

The manager drives every session: it sends a request, the agent answers, and
only then does the manager send again (the link has one cipher chain for
both directions).  Answers come in three shapes:

    list   records with code 1, then a code other than 1 that ends them:
           5 (end of list), or 16 (unsupported request or sub-code) or 2
           alone; monitor data (10005, 10007), events (10004, 10032),
           self-abnormal events (10033) and any unknown code answer so
    none   the request is followed by a list FROM the manager (records with
           code 1, ended by 5), which the agent consumes without answering:
           configuration 10002, alert definitions 10003, self-diagnosis
           items 10030
    one    a single header: log-upload settings 51010 (after its body of
           int64 myid and int32 switch), the upgrade start 10008

A request step of a script:

    {"request": C, "sub": S, "fields": [...],   the request message
     "then": [send steps],                      sent right after it
     "reply": "list" | "none" | "one" | N,      what to receive (N frames)
     "after": [send steps],                     sent once the answer is in
     "decode": [...]}                           decode kinds for records

Without "then", "reply" and "after", the request's usual exchange applies:
10002, 10003 and 10030 send an empty list (a 5) and expect no answer; 10008
takes its answer and then ends the transfer with a 5; 51010 sends myid 0 and
the switch off; every other code expects a list.

A step of 10003 or 10030 may give its records by value instead of "then":

    {"request": 10003, "list": [{"myid": 1, "item": 103, "thr": 5.0}, ...]}

sends one code-1 message per record (alert definitions for 10003,
self-diagnosis items for 10030, encoded as alerts.py says), then a 5.

The short form "CODE[:SUB[:REPLY]],..." of the command line gives the same
steps, e.g. "10005:17001,12345,10002,10004:1:list".
"""

from .alerts import ALERT_FIELDS, SELFDIAG_FIELDS, list_messages
from .codes import ALERT, CONF, END, LOG_UPLOAD_CONF, OK, SELFDIAG, UPGRADE

REPLY_MODES = ("list", "none", "one")

_END = {"code": END, "sub": 0}

# code -> (fields, then, reply, after) of its usual exchange
_USUAL = {
    CONF: ([], [_END], "none", []),
    ALERT: ([], [_END], "none", []),
    SELFDIAG: ([], [_END], "none", []),
    UPGRADE: ([], [], "one", [_END]),
    LOG_UPLOAD_CONF: ([["int64", 0], ["int32", 0]], [], "one", []),
}


class Exchange:
    """One request with the messages around it and the answer it expects."""

    def __init__(self, code, sub=0, fields=None, then=None, reply=None, after=None):
        usual_fields, usual_then, usual_reply, usual_after = _USUAL.get(
            code, ([], [], "list", []))
        self.code = code
        self.sub = sub
        self.fields = usual_fields if fields is None else fields
        self.then = usual_then if then is None else then
        self.reply = usual_reply if reply is None else reply
        self.after = usual_after if after is None else after
        if not (self.reply in REPLY_MODES or (isinstance(self.reply, int)
                                               and not isinstance(self.reply, bool)
                                               and self.reply >= 0)):
            raise ValueError("reply must be list, none, one or a count: %r" % (self.reply,))

    def wants_more(self, codes):
        """Whether another frame belongs to the answer after those received."""
        if self.reply == "list":
            return not codes or codes[-1] == OK
        if self.reply == "none":
            return False
        count = 1 if self.reply == "one" else self.reply
        return len(codes) < count


# code -> the record fields of the list a step gives with "list"
_LISTS = {ALERT: ALERT_FIELDS, SELFDIAG: SELFDIAG_FIELDS}


def exchange_of(step):
    """The Exchange of a request step (see the module text)."""
    code = int(step["request"])
    then = step.get("then")
    if "list" in step:
        if code not in _LISTS or then is not None:
            raise ValueError("a list goes with 10003 or 10030, without then: %r" % (step,))
        then = list_messages(_LISTS[code], step["list"])
    return Exchange(code, int(step.get("sub", 0)), step.get("fields"), then, step.get("reply"),
                    step.get("after"))


def parse_requests(text):
    """Request steps of the short form "CODE[:SUB[:REPLY]],..."."""
    steps = []
    for item in (part.strip() for part in text.split(",")):
        if not item:
            continue
        parts = item.split(":")
        if len(parts) > 3:
            raise ValueError("request %r: CODE[:SUB[:REPLY]]" % item)
        step = {"request": int(parts[0]), "sub": int(parts[1]) if len(parts) > 1 else 0}
        if len(parts) == 3:
            step["reply"] = int(parts[2]) if parts[2].isdigit() else parts[2]
        exchange_of(step)  # refuses a bad reply mode now, not mid-session
        steps.append(step)
    return steps
