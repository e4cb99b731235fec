"""The agent's registration: the body of message 10001 that opens every session
the agent starts towards a manager (monitor, event and log-upload sessions).

Fields in wire order (int32 and uint32 are 4 big-endian bytes, int64 8; a
string is an int32 length and that many bytes, and the agent keeps at most
max - 1 bytes of a text):

     #  name           type     max  content
     1  SESSTYPE       int32         1 monitor, 2 event, 50 log upload
     2  DBID           int64         the id the manager assigned (0 for none)
     3  USERID         string    32  USERID setting
     4  HOST           string    64  host name
     5  IP             string    64  LOCALIP when set, else the detected address
     6  MAC            string    64  MAC text, lower-case xx:xx:xx:xx:xx:xx
     7  OSNAME         string    64  operating-system text
     8  DBTYPE         int32         always 7
     9  DBINST         string    64  DBTNS setting
    10  DBNAME         string   128  database product version text
    11  UPTIME         uint32        database up time, seconds
    12  ALERT          uint32        always 0
    13  CONF           uint32        1 when the session asks for the first configuration
    14  VER            string    64  agent version "7.1000"
    15  BUILD          int32         build number 1026
    16  FILE           string    64  build tag "vdba-ab5-vev3-64"
    17  PORT           int32         HOSTPORT
    18  MGRIP1         string    64  MANAGERIP1
    19  MGRPORT1       int32         MANAGERPORT1
    20  MGRIP2         string    64  MANAGERIP2
    21  MGRPORT2       int32         MANAGERPORT2
    22  DBTNSPORT      int32         DBTNSPORT setting
    23  RESERVED_TEXT  string   512  always empty (length 0)
    24  RESERVED_INT   int32         always 1
    25  SENDTIME       uint32        time of sending, seconds since the epoch

The agent's own log labels name fields 1 to 21 (18 to 21 both as MGRIP and
MGRPORT, here numbered 1 and 2); fields 22 to 25 carry no label and are named
after their content.
"""

import math
import struct

from .codes import SESSION_TYPES

FIELDS = (
    ("SESSTYPE", "int32", None),
    ("DBID", "int64", None),
    ("USERID", "string", 32),
    ("HOST", "string", 64),
    ("IP", "string", 64),
    ("MAC", "string", 64),
    ("OSNAME", "string", 64),
    ("DBTYPE", "int32", None),
    ("DBINST", "string", 64),
    ("DBNAME", "string", 128),
    ("UPTIME", "uint32", None),
    ("ALERT", "uint32", None),
    ("CONF", "uint32", None),
    ("VER", "string", 64),
    ("BUILD", "int32", None),
    ("FILE", "string", 64),
    ("PORT", "int32", None),
    ("MGRIP1", "string", 64),
    ("MGRPORT1", "int32", None),
    ("MGRIP2", "string", 64),
    ("MGRPORT2", "int32", None),
    ("DBTNSPORT", "int32", None),
    ("RESERVED_TEXT", "string", 512),
    ("RESERVED_INT", "int32", None),
    ("SENDTIME", "uint32", None),
)

# Values the agent always sends.
FIXED = {
    "DBTYPE": 7,
    "ALERT": 0,
    "VER": "7.1000",
    "BUILD": 1026,
    "FILE": "vdba-ab5-vev3-64",
    "RESERVED_TEXT": "",
    "RESERVED_INT": 1,
}

_NUMBERS = {"int32": (">i", 4), "uint32": (">I", 4), "int64": (">q", 8), "float": (">f", 4),
            "double": (">d", 8)}


class _StrictReader:
    """Reads fields and notes, instead of guessing, when the body runs short."""

    def __init__(self, body):
        self.body = bytes(body)
        self.pos = 0
        self.short = None  # name of the first field that did not fit

    def number(self, name, kind):
        fmt, size = _NUMBERS[kind]
        if len(self.body) - self.pos < size:
            self.short = self.short or name
            return None
        (value,) = struct.unpack_from(fmt, self.body, self.pos)
        self.pos += size
        return value

    def string(self, name):
        length = self.number(name, "int32")
        if length is None:
            return None, None
        if length < 0 or length > len(self.body) - self.pos:
            self.short = self.short or name
            return None, length
        data = self.body[self.pos : self.pos + length]
        self.pos += length
        return data, length


def decode_registration(body):
    """The fields of a registration body, in wire order, and a list of
    problems found (empty for a well-formed registration).

    Returns (fields, problems): fields maps each name to an int, a str, or
    {"hex": ...} for a text that is not UTF-8; fields after a short one are
    absent.  Problems name a body that ends early or goes on after field 25,
    a text at or over its max, and a value other than the fixed ones."""
    fields, problems = decode_fields(FIELDS, body)
    problems.extend(_fixed_problems(fields))
    return fields, problems


def decode_fields(table, body):
    """The fields of a body read by a table of (name, type, max) in wire
    order, and the problems found: a text at or over its max, a body that
    ends inside a field or goes on after the last one.  Returns (values,
    problems); values maps each name to an int, a float (a non-finite one as
    its name), a str, or {"hex": ...} for a text that is not UTF-8; fields
    after a short one are absent."""
    reader = _StrictReader(body)
    values, problems = {}, []
    for name, kind, size in table:
        if kind == "string":
            data, length = reader.string(name)
            if data is None:
                break
            if length >= size:
                problems.append("%s: %d bytes, at most %d allowed" % (name, length, size - 1))
            values[name] = _text(data)
            continue
        value = reader.number(name, kind)
        if value is None:
            break
        if kind in ("float", "double") and not math.isfinite(value):
            value = repr(value)
        values[name] = value
    if reader.short is not None:
        problems.append("body ends inside %s" % reader.short)
    elif reader.pos != len(reader.body):
        problems.append("%d bytes after the last field" % (len(reader.body) - reader.pos))
    return values, problems


def _fixed_problems(fields):
    out = []
    if "SESSTYPE" in fields and fields["SESSTYPE"] not in SESSION_TYPES:
        out.append("SESSTYPE %d is no session type" % fields["SESSTYPE"])
    if "CONF" in fields and fields["CONF"] not in (0, 1):
        out.append("CONF %d is neither 0 nor 1" % fields["CONF"])
    for name, want in FIXED.items():
        if name in fields and fields[name] != want:
            out.append("%s is %r, always %r" % (name, fields[name], want))
    return out


def _text(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return {"hex": data.hex()}
