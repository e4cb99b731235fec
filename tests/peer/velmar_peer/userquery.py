"""User-query response times: the answer to request 10007.

The agent answers 10007 (whatever its sub-code) with one code-1 message per
response-time definition (alert item 7) it has run, in the order it first
ran them, then a 5.  With the collection switch at 2 it sends the 5 alone.

Record fields in wire order:

     #  name     type    content
     1  alertid  int64   the definition's myid
     2  value    float   the latest response time in milliseconds
"""

from .registration import decode_fields

QUERY_FIELDS = (
    ("alertid", "int64", None),
    ("value", "float", None),
)


def decode_query(body):
    """(values, problems) of one 10007 record."""
    return decode_fields(QUERY_FIELDS, body)


def query_table(records):
    """Lines of a table of decoded 10007 records (alertid -> value)."""
    lines = ["  %-20s %14s" % ("alert id", "response ms")]
    for record in records:
        lines.append("  %-20s %14.1f" % (record.get("alertid"), record.get("value", 0.0)))
    return lines
