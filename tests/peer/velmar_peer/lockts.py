"""The tablespace rows (10005/17004) and lock rows (10005/17007) of the agent:
their wire order for decoding, and readable tables of them for the demo.

Tablespace row, in wire order:
     1  id             uint32        8  page size      uint32
     2  name           string 64     9  next file id   uint32
     3  state          uint32 bits  10  type           int32 (0 to 8)
     4  datafiles      uint32       11  usage          float, percent
     5  total pages    int64        12  state text     string 128
     6  extent pages   uint32       13  type text      string 64
     7  alloc. pages   int64        14  collected      uint32

Lock row (one per transaction, lowest transaction ids first, at most MAXLOCK):
     1  transaction    int64         4  log file       int64
     2  waits for      int64         5  statement      string 1024
     3  first update   int32         6  collected      int32
"""

TABLESPACES = 17004
LOCKS = 17007

TABLESPACE_FIELDS = (
    ("id", "uint32"), ("name", "string"), ("state", "uint32"), ("datafiles", "uint32"),
    ("total pages", "int64"), ("extent pages", "uint32"), ("allocated pages", "int64"),
    ("page size", "uint32"), ("next file", "uint32"), ("type", "int32"),
    ("usage %", "float"), ("state text", "string"), ("type text", "string"),
    ("collected", "uint32"))

LOCK_FIELDS = (
    ("transaction", "int64"), ("waits for", "int64"), ("first update", "int32"),
    ("log file", "int64"), ("statement", "string"), ("collected", "int32"))

STATEMENT_WIDTH = 48


def script_steps(monitor):
    """The two requests of a monitor session, as peer.py manager --script
    takes them; monitor is the request code 10005."""
    return [
        {"request": monitor, "sub": TABLESPACES,
         "decode": [kind for _, kind in TABLESPACE_FIELDS]},
        {"request": monitor, "sub": LOCKS, "decode": [kind for _, kind in LOCK_FIELDS]},
    ]


def tablespace_table(rows, field_value, clock, table):
    """Lines of the tablespace table: one line per row, the page counts and
    usage right-aligned, the collection time as local time."""
    shown = (0, 1, 9, 12, 11, 3, 4, 6, 7, 10, 13)
    lines = []
    for record in rows:
        cells = [field_value(record[i]) if i < len(record) else "" for i in shown]
        if len(record) > 13:
            cells[-1] = clock(record[13][1])
        lines.append(cells)
    headings = [TABLESPACE_FIELDS[i][0] for i in shown]
    return table(headings, lines, right={0, 2, 5, 6, 7, 8, 9})


def lock_table(rows, field_value, clock, cut, table):
    """Lines of the lock table: one line per transaction, the first update and
    the collection time as local time (a first update of 0 shows "-")."""
    lines = []
    for record in rows:
        cells = [field_value(p) for p in record[: len(LOCK_FIELDS)]]
        cells += [""] * (len(LOCK_FIELDS) - len(cells))
        if len(record) > 2:
            cells[2] = clock(record[2][1]) if record[2][1] else "-"
        cells[4] = cut(cells[4], STATEMENT_WIDTH)
        if len(record) > 5:
            cells[5] = clock(record[5][1])
        lines.append(cells)
    return table([h for h, _ in LOCK_FIELDS], lines, right={0, 1, 3})
