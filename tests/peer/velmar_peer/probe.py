"""The UDP probe: a 48-byte datagram that a manager sends to the agent's port,
and that the agent sends back when the sender is one of its managers.

    bytes  content
    0-3    magic 0x62382060, big-endian
    4-7    message, big-endian: 1 = answer to the manager's port, 200 = answer
           to port 9999; the answer always carries 1
    8-39   opaque, returned unchanged
    40-43  a 32-bit value, returned unchanged
    44-45  checksum: the RFC 1071 Internet checksum of all 48 bytes computed
           with these two bytes zero, in network byte order
    46-47  opaque, returned unchanged
"""

import struct

MAGIC = 0x62382060
PROBE_SIZE = 48
MSG_REPLY_TO_MANAGER_PORT = 1
MSG_REPLY_TO_9999 = 200
CHECKSUM_AT = 44
# Bytes an answer carries unchanged from the probe (all but message and checksum).
UNCHANGED = tuple(range(0, 4)) + tuple(range(8, 44)) + (46, 47)


def inet_checksum(data):
    """RFC 1071: the one's-complement of the one's-complement sum of the data
    taken as big-endian 16-bit words, an odd last byte padded with a zero
    byte.  The result is the 16-bit value to store big-endian."""
    data = bytes(data)
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def with_checksum(datagram):
    """The datagram with bytes 44-45 set to the checksum of all its bytes
    computed with those two bytes zero (unchanged when it is too short to
    hold them)."""
    data = bytearray(datagram)
    if len(data) < CHECKSUM_AT + 2:
        return bytes(data)
    data[CHECKSUM_AT : CHECKSUM_AT + 2] = b"\0\0"
    data[CHECKSUM_AT : CHECKSUM_AT + 2] = struct.pack(">H", inet_checksum(data))
    return bytes(data)


def build_probe(msg=MSG_REPLY_TO_MANAGER_PORT, opaque=None, value=0, tail=b"\0\0",
                magic=MAGIC):
    """A valid 48-byte probe; opaque is the 32 bytes at 8-39 (zero when None)."""
    opaque = bytes(32) if opaque is None else bytes(opaque)
    tail = bytes(tail)
    if len(opaque) != 32 or len(tail) != 2:
        raise ValueError("the opaque parts are 32 and 2 bytes")
    raw = (struct.pack(">II", magic & 0xFFFFFFFF, msg & 0xFFFFFFFF) + opaque
           + struct.pack(">I", value & 0xFFFFFFFF) + b"\0\0" + tail)
    return with_checksum(raw)


def resize(datagram, length):
    """The first length bytes of a probe, or the probe followed by zero bytes;
    the checksum is made right again for the bytes that remain, so that a
    wrong length is the only fault of the result."""
    data = bytes(datagram[:length]).ljust(length, b"\0")
    return with_checksum(data)


def parse_probe(data):
    """The fields of a received datagram, with its checks."""
    data = bytes(data)
    out = {"length": len(data), "hex": data.hex()}
    if len(data) < PROBE_SIZE:
        out["checksum_ok"] = False
        return out
    magic, msg = struct.unpack_from(">II", data, 0)
    (value,) = struct.unpack_from(">I", data, 40)
    (checksum,) = struct.unpack_from(">H", data, CHECKSUM_AT)
    zeroed = data[:CHECKSUM_AT] + b"\0\0" + data[CHECKSUM_AT + 2 :]
    out.update({
        "magic": magic, "magic_ok": magic == MAGIC, "msg": msg,
        "opaque": data[8:40].hex(), "value": value, "checksum": checksum,
        "checksum_ok": inet_checksum(zeroed) == checksum, "tail": data[46:48].hex(),
    })
    return out


def unchanged_from(probe, answer):
    """Whether an answer keeps every byte of the probe except the message and
    the checksum."""
    if len(probe) != len(answer) or len(probe) != PROBE_SIZE:
        return False
    return all(probe[i] == answer[i] for i in UNCHANGED)
