"""Alert definitions and self-diagnosis items the manager sends, and the events
the agent sends back.

Request 10003 carries the alert definitions: after the request header, one
message of code 1 per definition, then a 5.  Request 10030 carries the
self-diagnosis items the same way.  Request 10004 pulls the events: sub-code 1
answers with one code-1 message per alert or recovery event, sub-code 10 with
one per self-diagnosis event, each list ended by a 5.

Fields in wire order (int32/uint32 4 big-endian bytes, int64 and double 8,
float 4; a text is an int32 length and that many bytes).  "max" is the
agent's field size: it keeps, and sends, at most max - 1 bytes.

Alert definition (10003):

     #  name        type    max      #  name       type    max
     1  myid        int64           15  num3       float
     2  item        uint32          16  str4       string  256
     3  name        string  256     17  str5       string  256
     4  severe      uint32          18  str6       string  256
     5  alert       uint32          19  num4       float
     6  alertstate  uint32          20  num5       float
     7  cycle       uint32          21  num6       float
     8  thr         float           22  starthour  int32
     9  compare     uint32          23  endhour    int32
    10  str1        string  512     24  altopt     uint32
    11  str2        string  256     25  count      uint32
    12  str3        string  256     26  dur        uint32
    13  num1        float           27  str7       string  4000
    14  num2        float           28  str8       string  4000

Self-diagnosis item (10030) and self-diagnosis event (10004 sub-code 10),
the same record both ways (nUp comes before nin):

     1 myname string 64, 2 myact int32, 3 mytype int32, 4 mytypeid int32,
     5 myopt int32, 6 severe int32, 7 thresh double, 8 alertitem int32,
     9 status int32, 10 mymsg string 1024, 11 myip string 64, 12 lastdt uint32,
    13 nUp int32, 14 nin int32, 15 szStr1 string 64, 16 szStr2 string 64,
    17 fCurVal float

Alert or recovery event (10004 sub-code 1):

     1 MYID int64, 2 ID uint32, 3 EVENT string 256, 4 msg string 512,
     5 severe uint32, 6 alert uint32, 7 thr float, 8 value string 32,
     9 text string 513, 10 myrecval string 32, 11 nRecover int32,
    12 compare uint32, 13 usecompare int32, 14 valtype int32, 15 fResVal float,
    16 fThrVal float, 17 fSubVal float, 18 fSubThrVal float,
    19 szResVal string 128, 20 szThreshVal string 512, 21 szSubVal string 128

The encoders take a dict of field values (absent fields are 0 or empty) and
send texts whole, so that a test can also send a text longer than the agent
keeps.  The decoders read a record field by field and list as problems a
text at or over its max, a body that ends inside a field or goes on after
the last one.
"""

from .fields import FieldWriter
from .registration import decode_fields
from .storage import STORAGE_RECORDS

ALERT_FIELDS = (
    ("myid", "int64", None),
    ("item", "uint32", None),
    ("name", "string", 256),
    ("severe", "uint32", None),
    ("alert", "uint32", None),
    ("alertstate", "uint32", None),
    ("cycle", "uint32", None),
    ("thr", "float", None),
    ("compare", "uint32", None),
    ("str1", "string", 512),
    ("str2", "string", 256),
    ("str3", "string", 256),
    ("num1", "float", None),
    ("num2", "float", None),
    ("num3", "float", None),
    ("str4", "string", 256),
    ("str5", "string", 256),
    ("str6", "string", 256),
    ("num4", "float", None),
    ("num5", "float", None),
    ("num6", "float", None),
    ("starthour", "int32", None),
    ("endhour", "int32", None),
    ("altopt", "uint32", None),
    ("count", "uint32", None),
    ("dur", "uint32", None),
    ("str7", "string", 4000),
    ("str8", "string", 4000),
)

SELFDIAG_FIELDS = (
    ("myname", "string", 64),
    ("myact", "int32", None),
    ("mytype", "int32", None),
    ("mytypeid", "int32", None),
    ("myopt", "int32", None),
    ("severe", "int32", None),
    ("thresh", "double", None),
    ("alertitem", "int32", None),
    ("status", "int32", None),
    ("mymsg", "string", 1024),
    ("myip", "string", 64),
    ("lastdt", "uint32", None),
    ("nUp", "int32", None),
    ("nin", "int32", None),
    ("szStr1", "string", 64),
    ("szStr2", "string", 64),
    ("fCurVal", "float", None),
)

EVENT_FIELDS = (
    ("MYID", "int64", None),
    ("ID", "uint32", None),
    ("EVENT", "string", 256),
    ("msg", "string", 512),
    ("severe", "uint32", None),
    ("alert", "uint32", None),
    ("thr", "float", None),
    ("value", "string", 32),
    ("text", "string", 513),
    ("myrecval", "string", 32),
    ("nRecover", "int32", None),
    ("compare", "uint32", None),
    ("usecompare", "int32", None),
    ("valtype", "int32", None),
    ("fResVal", "float", None),
    ("fThrVal", "float", None),
    ("fSubVal", "float", None),
    ("fSubThrVal", "float", None),
    ("szResVal", "string", 128),
    ("szThreshVal", "string", 512),
    ("szSubVal", "string", 128),
)

# Record kinds that an answer can be decoded as (the "records" key of a step).
RECORD_KINDS = {"alert": ALERT_FIELDS, "selfdiag": SELFDIAG_FIELDS, "event": EVENT_FIELDS}
RECORD_KINDS.update(STORAGE_RECORDS)  # the storage snapshots (storage.py)


def encode_record(fields, values):
    """The body of one record: values (name -> value) in the order of fields.
    Absent numbers are 0 and absent texts empty; a text is a str (UTF-8),
    bytes, or {"hex": ...}.  Unknown names are refused."""
    unknown = sorted(set(values) - {name for name, _, _ in fields})
    if unknown:
        raise ValueError("unknown fields: %s" % ", ".join(unknown))
    writer = FieldWriter()
    for name, kind, _ in fields:
        value = values.get(name)
        if kind == "string":
            writer.put_string(_bytes_of(value))
        elif kind in ("int32", "uint32"):
            writer.put_int(int(value or 0))
        elif kind == "int64":
            writer.put_int64(int(value or 0))
        elif kind == "float":
            writer.put_float(float(value or 0))
        else:
            writer.put_double(float(value or 0))
    return writer.body()


def alert_body(values):
    """The body of one alert definition (10003 record)."""
    return encode_record(ALERT_FIELDS, values)


def selfdiag_body(values):
    """The body of one self-diagnosis item (10030 record)."""
    return encode_record(SELFDIAG_FIELDS, values)


def list_messages(fields, records):
    """The send steps of a list from the manager: one code-1 message per
    record (its body as bytes), then the end code 5."""
    steps = [{"code": 1, "fields": [["bytes", encode_record(fields, r).hex()]]}
             for r in records]
    return steps + [{"code": 5, "sub": 0}]


def decode_record(fields, body):
    """(values, problems) of one received record: values maps each name, in
    wire order, to an int, a float (a non-finite one as its name), a str, or
    {"hex": ...} for a text that is not UTF-8; fields after a short one are
    absent."""
    return decode_fields(fields, body)


def decode_event(body):
    """An alert or recovery event (10004 sub-code 1 record)."""
    return decode_record(EVENT_FIELDS, body)


def decode_selfdiag(body):
    """A self-diagnosis event (10004 sub-code 10 record) or item."""
    return decode_record(SELFDIAG_FIELDS, body)


def _bytes_of(value):
    if value is None:
        return b""
    if isinstance(value, dict):
        return bytes.fromhex(value["hex"])
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(value)
