"""Readable tables of what the manager receives, for the demo.

    python3 -m velmar_peer.show script
        prints the request script of one monitor session: the configuration
        request (an empty list), then system statistics (10005/17001),
        sessions (10005/17003), memory statistics (17002), memory tablespaces
        (17005), datafiles (17006), tablespaces (17004), locks (17007), and the
        changed parameters (17008) and replications (17009), each record decoded
    python3 -m velmar_peer.show tables [--cycles N] [--port-file F]
        reads the events of "peer.py manager --script <that script>" on
        standard input and prints, per session, the registration, the
        statistics records, the session, tablespace and lock rows as tables

The first line of the manager's output ("PORT <n>") goes to --port-file when
given.  A session that asks for the first configuration (CONF 1) is shown as
the configuration session; every later one is a cycle.  With --cycles N the
tables end after the N-th cycle (exit status 0); otherwise they end when the
events end.  Exit status 1 when the events end before N cycles.
"""

import argparse
import datetime
import json
import os
import sys

from . import storage
from . import lockts
from . import changes
from .codes import CONF, MONITOR, SESSION_TYPES, result_text

SYSSTAT = 17001
SESSIONS = 17003

# One statistics record in wire order: (label, decode kind).  The active
# session count is kept by the agent but not sent.
STAT_FIELDS = (
    [(name, "int64") for name in (
        "logon current", "logon cumulative", "data page read", "data page write",
        "data page gets", "undo page read", "undo page write", "undo page gets",
        "undo page create", "session terminated", "session commit", "session rollback",
        "execute failure count", "prepare failure count", "rebuild count",
        "write redo log count", "write redo log bytes", "bytes received via inet",
        "bytes sent via inet", "bytes received via unix domain", "bytes sent via unix domain",
        "semop count for receiving via ipc", "semop count for sending via ipc",
        "memory table cursor full scans", "memory table cursor index scans",
        "disk table cursor full scans", "disk table cursor index scans", "query timeouts",
        "idle timeouts", "fetch timeouts", "utrans timeouts", "locks acquired",
        "locks released")]
    + [("CPU %", "float"), ("memory %", "float")]
    + [(name, "uint32") for name in (
        "waiting sessions", "ready sessions", "executing sessions", "queue-wait sessions",
        "queue-ready sessions", "unknown-state sessions")]
    + [("buffer hit ratio %", "float"), ("collection time", "uint32")])

# One session row in wire order: (column heading, decode kind).
SESSION_FIELDS = (
    ("id", "int32"), ("state", "string"), ("program", "string"), ("pid", "int32"),
    ("user", "string"), ("idle start", "int32"), ("statement", "string"),
    ("pid (64-bit)", "int64"), ("collected", "int32"))

STATEMENT_WIDTH = 48


def session_script():
    """The requests of one monitor session, as peer.py manager --script takes
    them."""
    return [
        {"request": CONF},
        {"request": MONITOR, "sub": SYSSTAT, "decode": [kind for _, kind in STAT_FIELDS]},
        {"request": MONITOR, "sub": SESSIONS, "decode": [kind for _, kind in SESSION_FIELDS]},
    ] + storage.script_steps() + lockts.script_steps(MONITOR) + changes.script_steps()


# --- values -----------------------------------------------------------------

def text_of(value):
    """A decoded text: UTF-8 as it is, other bytes read as EUC-KR (the
    database's character set), else their hex."""
    if isinstance(value, dict) and "hex" in value:
        data = bytes.fromhex(value["hex"])
        try:
            return data.decode("euc_kr")
        except UnicodeDecodeError:
            return "0x" + value["hex"]
    return str(value)


def field_value(pair):
    """The shown value of a decoded [kind, value] pair."""
    kind, value = pair
    if kind == "string_hex":
        return text_of({"hex": value})
    if kind == "float" and isinstance(value, float):
        return "%.2f" % value
    return str(value)


def clock(seconds):
    """Seconds since the epoch as local date and time."""
    try:
        return datetime.datetime.fromtimestamp(int(seconds)).strftime("%Y-%m-%d %H:%M:%S")
    except (OverflowError, OSError, ValueError):
        return str(seconds)


def duration(seconds):
    seconds = int(seconds)
    days, rest = divmod(seconds, 86400)
    return "%d s (%dd %02d:%02d:%02d)" % (seconds, days, rest // 3600, rest % 3600 // 60,
                                          rest % 60)


def cut(text, width):
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 3] + "..."


# --- tables -------------------------------------------------------------------

def table(headings, rows, right=()):
    """Lines of a text table; columns listed in right are right-aligned."""
    widths = [len(h) for h in headings]
    for row in rows:
        widths = [max(w, len(c)) for w, c in zip(widths, row)]

    def line(cells):
        out = [c.rjust(w) if i in right else c.ljust(w)
               for i, (c, w) in enumerate(zip(cells, widths))]
        return "  " + " | ".join(out).rstrip()

    rule = "  " + "-+-".join("-" * w for w in widths)
    return [line(headings), rule] + [line(row) for row in rows]


def registration_table(fields):
    """The registration as two name/value column pairs side by side."""
    shown = []
    for name, value in fields.items():
        text = text_of(value)
        if name == "SESSTYPE":
            text = "%s (%s)" % (text, SESSION_TYPES.get(value, "?"))
        elif name == "SENDTIME":
            text = "%s (%s)" % (text, clock(value))
        elif name == "UPTIME":
            text = duration(value)
        shown.append((name, text))
    half = (len(shown) + 1) // 2
    rows = []
    for i in range(half):
        left = shown[i]
        right = shown[i + half] if i + half < len(shown) else ("", "")
        rows.append([left[0], left[1], right[0], right[1]])
    return table(["field", "value", "field", "value"], rows)


def statistics_table(records):
    """One row per statistics field, one column per record."""
    headings = ["field"] + ["record %d" % (i + 1) for i in range(len(records))]
    rows = []
    for index, (label, _) in enumerate(STAT_FIELDS):
        row = [label]
        for record in records:
            value = field_value(record[index]) if index < len(record) else ""
            if label == "collection time" and index < len(record):
                value = clock(record[index][1])
            row.append(value)
        rows.append(row)
    return table(headings, rows, right=range(1, len(headings)))


def sessions_table(rows):
    lines = []
    for record in rows:
        cells = [field_value(p) for p in record[: len(SESSION_FIELDS)]]
        cells += [""] * (len(SESSION_FIELDS) - len(cells))
        cells[6] = cut(cells[6], STATEMENT_WIDTH)
        cells[8] = clock(record[8][1]) if len(record) > 8 else ""
        lines.append(cells)
    numeric = {0, 3, 5, 7}
    return table([h for h, _ in SESSION_FIELDS], lines, right=numeric)


# --- sessions -------------------------------------------------------------------

class Session:
    """What one session of the manager received, gathered from its events."""

    def __init__(self, number):
        self.number = number
        self.accepted_from = None
        self.registration = None
        self.problems = []
        self.login = None
        self.answers = []    # (request, sub, codes, records)
        self.pending = []    # decoded records of the answer being received
        self.errors = []
        self.ok = None

    def add(self, event):
        kind = event.get("event")
        if kind == "accept":
            self.accepted_from = event.get("peer")
        elif kind == "registration":
            self.registration = event.get("fields", {})
            self.problems = event.get("problems", [])
        elif kind == "login":
            self.login = event
        elif kind == "frame" and event.get("code") == 1 and "fields" in event:
            self.pending.append(event["fields"])
        elif kind == "frame" and event.get("code") == 1 and "record" in event:
            self.pending.append(event["record"])  # decoded by name (storage.py)
        elif kind == "reply":
            self.answers.append((event.get("request"), event.get("sub"),
                                 event.get("codes", []), self.pending))
            self.pending = []
        elif kind == "error":
            self.errors.append(event.get("reason", "?"))
        elif kind == "session_end":
            self.ok = event.get("ok")
            return True
        return False

    def first_configuration(self):
        return bool(self.registration) and self.registration.get("CONF") == 1


def answer_text(codes):
    records = sum(1 for c in codes if c == 1)
    ends = [c for c in codes if c != 1]
    end = ("%d %s" % (ends[-1], result_text(ends[-1]) or "")) if ends else "none"
    return "%d record%s, ended by %s" % (records, "" if records == 1 else "s", end.strip())


def render(session, cycle):
    """Lines of one session's report; cycle is None for the configuration
    session."""
    if cycle is None:
        title = "Session %d: first configuration" % session.number
    else:
        title = "Cycle %d (session %d)" % (cycle, session.number)
    lines = ["", "=" * 78, title, "=" * 78]
    if session.registration is not None:
        lines += ["", "Registration (10001) from %s" % (session.accepted_from or "?")]
        lines += registration_table(session.registration)
        if session.problems:
            lines.append("  problems: " + "; ".join(session.problems))
    if session.login is not None:
        values = session.login.get("values") or {}
        lines += ["", "Login reply: code %s, cycle %s s, myid %s, manager version %s" % (
            session.login.get("code"), values.get("cycle", "-"), values.get("myid", "-"),
            values.get("mgrversion", "-"))]
    for request, sub, codes, records in session.answers:
        lines += [""] + answer_lines(request, sub, codes, records)
    for reason in session.errors:
        lines.append("  error: " + reason)
    return lines


def answer_lines(request, sub, codes, records):
    if request == CONF:
        return ["Configuration (10002): an empty list sent"]
    shown = storage.answer_lines(request, sub, answer_text(codes), records, table)
    if shown is not None:
        return shown
    if request == MONITOR and sub == SYSSTAT:
        head = "System statistics (10005/17001): " + answer_text(codes)
        return [head] + (statistics_table(records) if records else [])
    if request == MONITOR and sub == SESSIONS:
        head = "Sessions (10005/17003): " + answer_text(codes)
        return [head] + (sessions_table(records) if records else [])
    if request == MONITOR and sub == lockts.TABLESPACES:
        head = "Tablespaces (10005/17004): " + answer_text(codes)
        return [head] + (lockts.tablespace_table(records, field_value, clock, table)
                         if records else [])
    if request == MONITOR and sub == lockts.LOCKS:
        head = "Locks (10005/17007): " + answer_text(codes)
        return [head] + (lockts.lock_table(records, field_value, clock, cut, table)
                         if records else [])
    if changes.handles(request, sub):
        return changes.answer_lines(sub, codes, records, table, answer_text)
    return ["Request %s/%s: %s" % (request, sub, answer_text(codes))]


def show_tables(lines, out, cycles=None, port_file=None):
    """Prints the tables of the events in lines; True once the asked number
    of cycles has been shown (always True without a number)."""
    sessions = {}
    shown = 0
    for line in lines:
        line = line.strip()
        if line.startswith("PORT "):
            if port_file:
                write_port(port_file, line[5:])
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        number = event.get("session")
        if number is None:
            if event.get("event") == "error":
                out.write("manager: %s\n" % event.get("reason"))
            continue
        session = sessions.setdefault(number, Session(number))
        if not session.add(event):
            continue
        del sessions[number]
        cycle = None if session.first_configuration() else shown + 1
        out.write("\n".join(render(session, cycle)) + "\n")
        out.flush()
        if cycle is not None:
            shown = cycle
            if cycles is not None and shown >= cycles:
                return True
    return cycles is None


def write_port(path, port):
    """Writes the port through a temporary name, so that a reader never sees
    half a number."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(port.strip() + "\n")
    os.replace(tmp, path)


def main(argv=None):
    top = argparse.ArgumentParser(prog="show", description=__doc__.split("\n\n")[0])
    sub = top.add_subparsers(dest="command", required=True)
    sub.add_parser("script", help="print the request script of one monitor session")
    t = sub.add_parser("tables", help="tables of the manager's events on standard input")
    t.add_argument("--cycles", type=int, help="stop after this many cycles")
    t.add_argument("--port-file", help="write the manager's port here")
    args = top.parse_args(argv)
    if args.command == "script":
        json.dump(session_script(), sys.stdout)
        sys.stdout.write("\n")
        return 0
    return 0 if show_tables(sys.stdin, sys.stdout, args.cycles, args.port_file) else 1


if __name__ == "__main__":
    sys.exit(main())
