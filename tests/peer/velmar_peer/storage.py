"""The storage and memory snapshots the manager fetches with request 10005:
datafiles (17006), memory statistics by module (17002) and memory tablespaces
(17005).  Each answer is one code-1 record per row, then a 5.

Rows in wire order (int32/uint32 4 big-endian bytes, int64 and double 8,
float 4; a text is an int32 length and that many bytes; "max" is the agent's
field size, so it sends at most max - 1 bytes):

Datafile (17006):
     1 spaceid uint32, 2 name string 256, 3 nextsize int64, 4 maxsize int64,
     5 initsize int64, 6 currsize int64, 7 autoextend int32, 8 iocount int32,
     9 state int32, 10 collected uint32

Memory module (17002):
     1 name string 64, 2 alloc_size int64, 3 alloc_count int64,
     4 max_total_size int64, 5 usage float (alloc_size in percent of the sum of
     every module's max_total_size), 6 collected uint32

Memory tablespace (17005):
     1 space_id uint32, 2 autoextend_mode int32, 3 autoextend_nextsize int64,
     4 maxsize int64, 5 current_size int64, 6 dbfile_size double,
     7 alloc_page_count int64, 8 free_page_count int64, 9 restore_type int64,
    10 high_limit_page int64, 11 page_count_per_file int64,
    12 page_count_in_disk int64, 13 space_status int32,
    14 status_text string 128 (descriptions of the set status bits, joined by
    ", "), 15 collected uint32

A script step decodes its records by name with "records": "datafile",
"memstat" or "memts" (see script.py).
"""

from .codes import MONITOR

MEMSTAT = 17002
MEMTS = 17005
DATAFILE = 17006

DATAFILE_FIELDS = (
    ("spaceid", "uint32", None),
    ("name", "string", 256),
    ("nextsize", "int64", None),
    ("maxsize", "int64", None),
    ("initsize", "int64", None),
    ("currsize", "int64", None),
    ("autoextend", "int32", None),
    ("iocount", "int32", None),
    ("state", "int32", None),
    ("collected", "uint32", None),
)

MEMSTAT_FIELDS = (
    ("name", "string", 64),
    ("alloc_size", "int64", None),
    ("alloc_count", "int64", None),
    ("max_total_size", "int64", None),
    ("usage", "float", None),
    ("collected", "uint32", None),
)

MEMTS_FIELDS = (
    ("space_id", "uint32", None),
    ("autoextend_mode", "int32", None),
    ("autoextend_nextsize", "int64", None),
    ("maxsize", "int64", None),
    ("current_size", "int64", None),
    ("dbfile_size", "double", None),
    ("alloc_page_count", "int64", None),
    ("free_page_count", "int64", None),
    ("restore_type", "int64", None),
    ("high_limit_page", "int64", None),
    ("page_count_per_file", "int64", None),
    ("page_count_in_disk", "int64", None),
    ("space_status", "int32", None),
    ("status_text", "string", 128),
    ("collected", "uint32", None),
)

# Record kinds of a script step ("records").
STORAGE_RECORDS = {"datafile": DATAFILE_FIELDS, "memstat": MEMSTAT_FIELDS,
                   "memts": MEMTS_FIELDS}

# Sub-code -> (title, record kind, columns shown).
_ANSWERS = {
    MEMSTAT: ("Memory statistics", "memstat",
              ("name", "alloc_size", "alloc_count", "max_total_size", "usage")),
    MEMTS: ("Memory tablespaces", "memts",
            ("space_id", "maxsize", "current_size", "alloc_page_count", "free_page_count",
             "space_status", "status_text")),
    DATAFILE: ("Datafiles", "datafile",
               ("spaceid", "name", "currsize", "maxsize", "autoextend", "iocount", "state")),
}

_NUMERIC = {"uint32", "int32", "int64", "float", "double"}


def script_steps():
    """The requests of the three snapshots, as a session script takes them."""
    return [{"request": MONITOR, "sub": sub, "records": kind}
            for sub, (_, kind, _) in sorted(_ANSWERS.items())]


def answer_lines(request, sub, head, records, table):
    """Lines of one answer of these snapshots ("head" is its count text,
    records the decoded rows by name, table the table builder of show.py);
    None for any other answer."""
    if request != MONITOR or sub not in _ANSWERS:
        return None
    title, kind, columns = _ANSWERS[sub]
    kinds = {name: k for name, k, _ in STORAGE_RECORDS[kind]}
    rows = [[_cell(record.get(c, ""), kinds[c]) for c in columns] for record in records]
    right = [i for i, c in enumerate(columns) if kinds[c] in _NUMERIC]
    lines = ["%s (10005/%d): %s" % (title, sub, head)]
    return lines + (table(list(columns), rows, right=right) if rows else [])


def _cell(value, kind):
    if isinstance(value, dict) and "hex" in value:
        return "0x" + value["hex"]
    if kind in ("float", "double") and isinstance(value, float):
        return "%.2f" % value
    return str(value)
