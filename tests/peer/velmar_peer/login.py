"""The manager's side of the two session starts.

Login (the agent connected to the manager): after the agent's registration the
manager answers with a header whose code is 1 (accepted) or any other code
(refused, empty body).  The body of an acceptance, in wire order:

    #  type    name        effect in the agent
    1  int64   myid        the DBID assigned to the agent (saved when new)
    2  int32   cycle       collection cycle, seconds
    3  float   mgrversion  manager version (IEEE single)
    4  int32   dbtime      the manager's clock, seconds since the epoch; the
                           agent keeps dbtime - its own clock as its gap
    5  int32   act         collection switch: 1 collect and send, 2 collect
                           but answer data requests with the end alone,
                           other values clear instead of collecting
    6  int32   lang        language of the self-abnormal texts
    7  int32   self        self-diagnosis switch
    8  int32   topalert    most-severe-only switch for alerts

The agent answers an acceptance with a header of code 1, sub-code 0 and an
empty body; then the manager drives requests.

Authentication (the manager connected to the agent): the manager sends
message 10001 with two strings, its id and its password (at most 31 bytes
each), and the agent answers with a header: 1 accepted, 2 wrong credentials,
30 the peer address is not a configured manager.  A 10000 first is answered
16 and then 30.
"""

import struct

from .codes import LOGIN
from .fields import FieldWriter

CREDENTIAL_SIZE = 32  # the agent's buffer, terminator included


class LoginReply:
    """The values of an accepting login reply; every one is settable."""

    NAMES = ("myid", "cycle", "mgrversion", "dbtime", "act", "lang", "self", "topalert")

    def __init__(self, myid=1, cycle=30, mgrversion=1.0, dbtime=0, act=1, lang=0, self_=0,
                 topalert=0):
        self.myid = myid
        self.cycle = cycle
        self.mgrversion = mgrversion
        self.dbtime = dbtime
        self.act = act
        self.lang = lang
        self.self_ = self_
        self.topalert = topalert

    def body(self):
        return (FieldWriter().put_int64(self.myid).put_int(self.cycle)
                .put_float(self.mgrversion).put_int(self.dbtime).put_int(self.act)
                .put_int(self.lang).put_int(self.self_).put_int(self.topalert).body())

    def to_json(self):
        return {"myid": self.myid, "cycle": self.cycle,
                "mgrversion": _single(self.mgrversion), "dbtime": self.dbtime,
                "act": self.act, "lang": self.lang, "self": self.self_,
                "topalert": self.topalert}


def _single(value):
    """The value as the agent receives it: rounded to single precision."""
    return struct.unpack(">f", struct.pack(">f", float(value)))[0]


def credentials_body(manager_id, password):
    """The body of the manager's credential message: two strings as given
    (a test may send one of 32 bytes or more on purpose)."""
    return FieldWriter().put_string(manager_id).put_string(password).body()


def send_credentials(link, manager_id, password, code=LOGIN):
    """Sends the credential message (or, for tests, another code with the
    same body); returns its plain bytes."""
    return link.send_frame(code, 0, credentials_body(manager_id, password))
