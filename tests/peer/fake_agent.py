"""The agent's side of a session, as far as the peer's own tests need it.

Written with struct from the registration's field list, apart from the peer's
decoder, so that a round trip checks the decoder against a second reading.
"""

import struct

DEFAULT_REGISTRATION = {
    "SESSTYPE": 1, "DBID": 0, "USERID": "admin", "HOST": "dbhost", "IP": "10.1.2.3",
    "MAC": "52:54:00:12:34:56", "OSNAME": "Debian GNU/Linux 12", "DBTYPE": 7,
    "DBINST": "mydb", "DBNAME": "7.3.0.1", "UPTIME": 3600, "ALERT": 0, "CONF": 1,
    "VER": "7.1000", "BUILD": 1026, "FILE": "vdba-ab5-vev3-64", "PORT": 5061,
    "MGRIP1": "127.0.0.1", "MGRPORT1": 5062, "MGRIP2": "", "MGRPORT2": 5062,
    "DBTNSPORT": 20300, "RESERVED_TEXT": "", "RESERVED_INT": 1, "SENDTIME": 1700000000,
}


def text(value):
    data = value if isinstance(value, bytes) else value.encode("utf-8")
    return struct.pack(">i", len(data)) + data


def registration_body(**changes):
    """A registration body as the agent writes it, with the given fields
    changed."""
    v = dict(DEFAULT_REGISTRATION, **changes)
    return b"".join([
        struct.pack(">iq", v["SESSTYPE"], v["DBID"]),
        text(v["USERID"]), text(v["HOST"]), text(v["IP"]), text(v["MAC"]), text(v["OSNAME"]),
        struct.pack(">i", v["DBTYPE"]),
        text(v["DBINST"]), text(v["DBNAME"]),
        struct.pack(">III", v["UPTIME"], v["ALERT"], v["CONF"]),
        text(v["VER"]),
        struct.pack(">i", v["BUILD"]),
        text(v["FILE"]),
        struct.pack(">i", v["PORT"]),
        text(v["MGRIP1"]), struct.pack(">i", v["MGRPORT1"]),
        text(v["MGRIP2"]), struct.pack(">i", v["MGRPORT2"]),
        struct.pack(">i", v["DBTNSPORT"]),
        text(v["RESERVED_TEXT"]),
        struct.pack(">iI", v["RESERVED_INT"], v["SENDTIME"]),
    ])


def read_login_reply(body):
    """The eight values of an accepting login reply, read by hand."""
    myid, cycle, mgrversion, dbtime, act, lang, self_, top = struct.unpack(">qifiiiii", body)
    return {"myid": myid, "cycle": cycle, "mgrversion": mgrversion, "dbtime": dbtime,
            "act": act, "lang": lang, "self": self_, "topalert": top}


def read_strings(body):
    """The strings of a body made of strings only."""
    out, pos = [], 0
    while pos < len(body):
        (n,) = struct.unpack_from(">i", body, pos)
        out.append(body[pos + 4 : pos + 4 + n])
        pos += 4 + n
    return out


def serve_requests(link, answers):
    """Answers requests as the agent's dispatcher does until the manager
    sends 5 or closes: answers maps (code, sub) or code to a list of
    (reply code, body) to send, or to "consume" (read messages up to one
    whose code is not 1, answer nothing); anything else gets 16.  Returns
    the (code, sub) of every request received, the 5 included."""
    seen = []
    while True:
        frame = link.recv_frame()
        if frame is None:
            return seen
        seen.append((frame.code, frame.sub))
        if frame.code == 5:
            return seen
        answer = answers.get((frame.code, frame.sub), answers.get(frame.code, [(16, b"")]))
        if answer == "consume":
            while True:
                item = link.recv_frame()
                if item is None or item.code != 1:
                    break
            continue
        for code, body in answer:
            link.send_frame(code, 0, body)
