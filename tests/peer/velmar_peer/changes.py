"""Rows of the two monitors that report only what changed: parameters
(10005 sub-code 17008) and replication (10005 sub-code 17009).

The agent answers such a request with the rows it has queued since the last
request, each a code-1 message, then a 5; with nothing queued only the 5.

Property row (17008), in wire order ("max" is the agent's field size: it
sends at most max - 1 bytes):

     1 index int32, 2 name string 256, 3 min string 256, 4 max string 256,
     5 value1 string 256, 6 value2 string 256, 7 value3 string 256,
     8 change int32, 9 collected uint32

A whole property list comes when the agent has no stored copy yet or when a
value changed; change is 1 on the properties whose values differ, "-" stands
for a missing value.

Replication row (17009):

     1 name string 64, 2 status string 16, 3 sender_ip string 64,
     4 sender_port int32, 5 peer_ip string 64, 6 peer_port int32,
     7 gap int64, 8 change int32, 9 collected uint32

Rows come only after a status change, one copy of every replication per
collection pass until a request takes them; change is 1 on the replications
whose status differs from the one before.  The status is "STOP", "RUN",
"RETRY" or empty for a number the agent does not know.
"""

import datetime

from .codes import MONITOR
from .registration import decode_fields

PARAM = 17008
REP = 17009

PARAM_FIELDS = (
    ("index", "int32", None),
    ("name", "string", 256),
    ("min", "string", 256),
    ("max", "string", 256),
    ("value1", "string", 256),
    ("value2", "string", 256),
    ("value3", "string", 256),
    ("change", "int32", None),
    ("collected", "uint32", None),
)

REP_FIELDS = (
    ("name", "string", 64),
    ("status", "string", 16),
    ("sender_ip", "string", 64),
    ("sender_port", "int32", None),
    ("peer_ip", "string", 64),
    ("peer_port", "int32", None),
    ("gap", "int64", None),
    ("change", "int32", None),
    ("collected", "uint32", None),
)

# Record kinds for the "records" key of a script step (see script.py).
RECORD_KINDS = {"param": PARAM_FIELDS, "rep": REP_FIELDS}

_LAYOUTS = {PARAM: ("Parameters", PARAM_FIELDS), REP: ("Replication", REP_FIELDS)}


def decode_kinds(fields):
    """The field kinds of a layout, for a step's "decode" list."""
    return [kind for _, kind, _ in fields]


def script_steps():
    """The two requests of a monitor session, records decoded by name."""
    return [{"request": MONITOR, "sub": sub, "decode": decode_kinds(fields),
             "records": kind}
            for sub, kind, fields in ((PARAM, "param", PARAM_FIELDS), (REP, "rep", REP_FIELDS))]


def decode_row(sub, body):
    """(values, problems) of one row of the answer to sub-code sub."""
    return decode_fields(_LAYOUTS[sub][1], body)


def handles(request, sub):
    return request == MONITOR and sub in _LAYOUTS


def _text(value):
    if isinstance(value, dict) and "hex" in value:
        try:
            return bytes.fromhex(value["hex"]).decode("euc_kr")
        except UnicodeDecodeError:
            return "0x" + value["hex"]
    return str(value)


def rows_of(sub, records):
    """Each record (a list of decoded [kind, value] pairs in wire order) as a
    dict by field name."""
    names = [name for name, _, _ in _LAYOUTS[sub][1]]
    return [{name: pair[1] for name, pair in zip(names, record)} for record in records]


def changed_rows(sub, records):
    """Text rows of a table: the changed rows first marked with "*"."""
    out = []
    for row in rows_of(sub, records):
        mark = "*" if row.get("change") == 1 else ""
        collected = row.get("collected")
        when = (datetime.datetime.fromtimestamp(int(collected)).strftime("%H:%M:%S")
                if isinstance(collected, int) else "")
        if sub == PARAM:
            cells = [str(row.get("index", "")), _text(row.get("name", ""))]
            cells += [_text(row.get(n, "")) for n in ("min", "max", "value1", "value2", "value3")]
        else:
            cells = [_text(row.get("name", "")), _text(row.get("status", "")) or "(unknown)",
                     "%s:%s" % (_text(row.get("sender_ip", "")), row.get("sender_port", "")),
                     "%s:%s" % (_text(row.get("peer_ip", "")), row.get("peer_port", "")),
                     str(row.get("gap", ""))]
        out.append([mark] + cells + [when])
    return out


HEADINGS = {
    PARAM: ["chg", "#", "name", "min", "max", "value 1", "value 2", "value 3", "collected"],
    REP: ["chg", "name", "status", "sender", "peer", "gap", "collected"],
}


def answer_lines(sub, codes, records, table, answer_text):
    """The lines that show one answer: a head line, then the rows as a table
    (table and answer_text are show.py's)."""
    title = _LAYOUTS[sub][0]
    head = "%s (10005/%d): %s" % (title, sub, answer_text(codes))
    if not records:
        return [head + ", nothing changed"]
    changed = sum(1 for row in rows_of(sub, records) if row.get("change") == 1)
    if changed:
        head += ", %d changed (*)" % changed
    return [head] + table(HEADINGS[sub], changed_rows(sub, records))
