"""Typed body fields of the manager protocol.

A message body is a sequence of big-endian fields, read back in the order they
were written:

    int32   4 bytes, two's complement (the low 32 bits of the value given)
    float   4 bytes, IEEE-754 single precision
    double  8 bytes, IEEE-754 double precision
    int64   8 bytes, two's complement
    bytes   the bytes as they are, no length
    string  a 32-bit length n, then n bytes, no terminator

A null string writes nothing at all, not even a length; an empty string writes
the length 0.  A string written with a limit keeps at most limit - 1 bytes, and
a limit of 0 or less writes nothing (like a null string).

The reader never reads past the body: a number with too few bytes left reads as
0 and leaves the position where it was; a string or byte field that claims more
than is left yields what is left and ends the body.
"""

import math
import struct

INT32_MASK = 0xFFFFFFFF
INT64_MASK = 0xFFFFFFFFFFFFFFFF


class FieldWriter:
    """Builds a message body field by field."""

    def __init__(self):
        self._parts = []

    def put_int(self, value):
        self._parts.append(struct.pack(">I", int(value) & INT32_MASK))
        return self

    def put_float(self, value):
        self._parts.append(struct.pack(">f", float(value)))
        return self

    def put_double(self, value):
        self._parts.append(struct.pack(">d", float(value)))
        return self

    def put_int64(self, value):
        self._parts.append(struct.pack(">Q", int(value) & INT64_MASK))
        return self

    def put_bytes(self, data):
        self._parts.append(bytes(data))
        return self

    def put_string(self, text, limit=None):
        """Appends a string field; text None (a null string) appends nothing.

        With a limit, a limit of 0 or less appends nothing, and a text of limit
        or more bytes is cut to limit - 1 bytes."""
        if text is None:
            return self
        if isinstance(text, str):
            text = text.encode("utf-8")
        if limit is not None:
            if limit <= 0:
                return self
            if len(text) >= limit:
                text = text[: limit - 1]
        self.put_int(len(text))
        self._parts.append(bytes(text))
        return self

    def body(self):
        return b"".join(self._parts)

    def __len__(self):
        return sum(len(p) for p in self._parts)


class FieldReader:
    """Reads the fields of a received body in order, never past its end."""

    def __init__(self, body):
        self.body = bytes(body)
        self.pos = 0

    def remaining(self):
        return len(self.body) - self.pos

    def _take_number(self, fmt, size):
        if self.remaining() < size:
            return 0
        (value,) = struct.unpack_from(fmt, self.body, self.pos)
        self.pos += size
        return value

    def get_int(self):
        return self._take_number(">i", 4)

    def get_uint(self):
        return self._take_number(">I", 4)

    def get_float(self):
        return self._take_number(">f", 4)

    def get_double(self):
        return self._take_number(">d", 8)

    def get_int64(self):
        return self._take_number(">q", 8)

    def get_uint64(self):
        return self._take_number(">Q", 8)

    def get_bytes(self, length):
        """The next min(length, remaining) bytes; b"" for a length of 0 or less."""
        if length <= 0:
            return b""
        count = min(length, self.remaining())
        data = self.body[self.pos : self.pos + count]
        self.pos += count
        return data

    def get_string(self, size=None):
        """The next string field.

        Without a size the whole field is returned.  With a size (a receiving
        buffer of size bytes, terminator included) a field of size or more bytes
        yields its first size - 1 bytes and the rest of it is skipped.  A
        negative length yields b"" and consumes only the length word."""
        n = self.get_int()
        if n <= 0:
            return b""
        keep = n if size is None or n < size else max(size - 1, 0)
        data = self.get_bytes(keep)
        self._skip(n - keep)
        return data

    def _skip(self, count):
        self.pos = min(self.pos + max(count, 0), len(self.body))


# JSON form of fields, used by the command-line driver and its scripts:
#   ["int32", 5]  ["uint32", 4294967295]  ["float", 1.5]  ["double", 2.25]
#   ["int64", -2]  ["uint64", 18446744073709551615]  ["bytes", "00ff"]
#   ["string", "abc"]  ["string", "abcdef", 4]  (with a limit)
#   ["string_hex", "c7d1"]  ["null_string"]
WRITE_KINDS = (
    "int32", "uint32", "float", "double", "int64", "uint64",
    "bytes", "string", "string_hex", "null_string",
)


def write_field(writer, form):
    """Appends one field given in its JSON form to a FieldWriter."""
    if not isinstance(form, (list, tuple)) or not form:
        raise ValueError("field must be a non-empty list: %r" % (form,))
    kind, args = form[0], list(form[1:])
    if kind in ("int32", "uint32"):
        writer.put_int(_one_int(kind, args))
    elif kind in ("int64", "uint64"):
        writer.put_int64(_one_int(kind, args))
    elif kind == "float":
        writer.put_float(_one_number(kind, args))
    elif kind == "double":
        writer.put_double(_one_number(kind, args))
    elif kind == "bytes":
        writer.put_bytes(bytes.fromhex(_one_str(kind, args)))
    elif kind == "string":
        writer.put_string(_one_str(kind, args[:1]).encode("utf-8"), _limit(args))
    elif kind == "string_hex":
        writer.put_string(bytes.fromhex(_one_str(kind, args[:1])), _limit(args))
    elif kind == "null_string":
        writer.put_string(None)
    else:
        raise ValueError("unknown field kind %r" % (kind,))


def build_body(forms):
    """The body bytes of a list of JSON field forms."""
    writer = FieldWriter()
    for form in forms:
        write_field(writer, form)
    return writer.body()


def _one_int(kind, args):
    if len(args) != 1 or isinstance(args[0], bool) or not isinstance(args[0], int):
        raise ValueError("%s takes one integer" % kind)
    return args[0]


def _one_number(kind, args):
    if len(args) != 1 or isinstance(args[0], bool) or not isinstance(args[0], (int, float)):
        raise ValueError("%s takes one number" % kind)
    return args[0]


def _one_str(kind, args):
    if len(args) != 1 or not isinstance(args[0], str):
        raise ValueError("%s takes one text" % kind)
    return args[0]


def _limit(args):
    if len(args) < 2:
        return None
    return _one_int("string limit", args[1:2])


# Decoding kinds for received bodies: int32 uint32 float double int64 uint64
# string string:SIZE bytes:N rest (all remaining bytes as hex).
def parse_decode_kinds(text):
    """Splits a comma-separated decode list ("int32,string,bytes:4")."""
    if isinstance(text, (list, tuple)):
        return [str(k) for k in text]
    return [k.strip() for k in text.split(",") if k.strip()]


def read_fields(body, kinds):
    """Decodes a body with a list of kinds into JSON-ready [kind, value] pairs."""
    reader = FieldReader(body)
    out = []
    for kind in kinds:
        name, _, arg = kind.partition(":")
        if name in ("float", "double"):
            value = reader.get_float() if name == "float" else reader.get_double()
            # JSON has no NaN or infinity: those travel as their names.
            out.append([name, value if math.isfinite(value) else repr(value)])
        elif name == "int32":
            out.append(["int32", reader.get_int()])
        elif name == "uint32":
            out.append(["uint32", reader.get_uint()])
        elif name == "int64":
            out.append(["int64", reader.get_int64()])
        elif name == "uint64":
            out.append(["uint64", reader.get_uint64()])
        elif name == "bytes":
            out.append(["bytes", reader.get_bytes(int(arg)).hex()])
        elif name == "string":
            out.append(_string_json(reader.get_string(int(arg) if arg else None)))
        elif name == "rest":
            out.append(["bytes", reader.get_bytes(reader.remaining()).hex()])
        else:
            raise ValueError("unknown decode kind %r" % (kind,))
    return out


def _string_json(data):
    try:
        return ["string", data.decode("utf-8")]
    except UnicodeDecodeError:
        return ["string_hex", data.hex()]
