"""Message and reply codes of the manager protocol.

Requests travel from the manager to the agent on an established session; the
agent answers with reply codes in header word 2 (sub-code 0 unless a request
says otherwise).  A reply that carries no record has an empty body.
"""

# Session start.
LOGIN = 10001  # the agent's registration, or the manager's credentials
PRE_LOGIN = 10000  # answered 16 before authentication

# Requests that the agent's dispatcher routes.
CONF = 10002
ALERT = 10003
EVENT = 10004
MONITOR = 10005
MON_QUERY = 10007
UPGRADE = 10008
LOG_FILE = 10009
SELFDIAG = 10030
LOGDATA = 10032
ABNORMAL = 10033
LOG_UPLOAD_CONF = 51010

# Reply codes.
OK = 1  # a record follows, or the request or chunk is accepted
ERROR = 2  # error or refusal
END = 5  # end of a list; from the manager it ends the session
UNSUPPORTED = 16
REFUSED_ADDRESS = 30  # the peer is not a configured manager

# Session types that a registration carries.
SESSION_TYPES = {1: "monitor", 2: "event", 50: "log upload"}

# Result texts of reply codes, as the agent logs a refused login; a code
# without a row is "unsupported".
RESULT_TEXTS = {
    0: "NONE", 1: "OK", 2: "ERROR", 3: "DUPLICATE", 5: "END", 6: "AUTH FAIL",
    7: "USER", 8: "HOST", 10: "EXIST", 11: "UNIQUE", 12: "UNKNOWN", 13: "PING",
    14: "SAME", 15: "VERSION", 16: "UNSUPPORT", 17: "TIME OUT",
    18: "QUERY WORKING", 19: "QUERY PAUSE", 20: "COMPLETE",
}


def result_text(code):
    """The result text of a reply code, or None when the table has no row."""
    return RESULT_TEXTS.get(code)
