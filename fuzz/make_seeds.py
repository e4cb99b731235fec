#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/seeds/<target>/, built with the manager
peer's own encoders (tests/peer) where the input is something the manager sends. Run it again
after a change of a target's input layout."""

import os
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "peer"))

from velmar_peer.alerts import alert_body, selfdiag_body  # noqa: E402
from velmar_peer.fields import FieldWriter  # noqa: E402
from velmar_peer.frame import encode_frame  # noqa: E402
from velmar_peer.login import LoginReply  # noqa: E402
from velmar_peer.probe import build_probe  # noqa: E402

SEPARATOR = b"\xde\xad\xbe\xef"  # manager_lists_fuzz: between the bodies of a list


def write(target, name, data):
    folder = HERE / "seeds" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def config_bodies():
    return [FieldWriter().put_int(1).put_string("MANAGERIP1").put_string("192.0.2.7").body(),
            FieldWriter().put_int(4).put_string("MANAGERPORT2").put_string("9100").body(),
            FieldWriter().put_int(5).put_string("MANAGERTYPE").put_string("3").body()]


def alert_bodies():
    return [alert_body({"myid": 1, "item": 103, "name": "sessions", "severe": 2, "thr": 50,
                        "compare": 0, "altopt": 0x7F, "endhour": 23, "count": 2}),
            alert_body({"myid": 2, "item": 5, "name": "alert log", "severe": 3,
                        "str1": "/var/log/db/alert.log", "str2": "ORA-|FATAL", "altopt": 0x7F,
                        "endhour": 23}),
            alert_body({"myid": 3, "item": 6, "name": "query", "cycle": 60, "thr": 1,
                        "str1": "SELECT COUNT(*) FROM v$session", "altopt": 0x80}),
            alert_body({"myid": 4, "item": 106, "name": "tablespace", "thr": 90,
                        "str2": "SYS_TBS_MEM_DATA", "num2": -1, "altopt": 0x7F, "endhour": 23})]


def selfdiag_bodies():
    return [selfdiag_body({"myname": "database", "myact": 1, "mytype": 3, "mytypeid": 30,
                           "severe": 2, "thresh": 0.5, "alertitem": 3, "myip": "192.0.2.7"}),
            selfdiag_body({"myname": "tablespace", "myact": 1, "mytype": 5, "mytypeid": 50,
                           "severe": 3, "thresh": 85.0, "alertitem": 106})]


def link_seeds():
    t = "link_recv_fuzz"
    reply = LoginReply(myid=42, cycle=10, mgrversion=6.2, dbtime=1700000000).body()
    frames = encode_frame(1, 0, 1, reply) + encode_frame(5, 0, 2)
    write(t, "frames", b"\x01" + frames)
    write(t, "frames_raw", b"\x00" + frames)
    write(t, "recv_blocks", bytes([1 | (1 << 1) | (3 << 3), 4, 2, 9]) + frames)
    write(t, "recvonce_blocks", bytes([1 | (2 << 1) | (2 << 3), 64, 255]) + frames)
    write(t, "list_end", b"\x01" + encode_frame(5, 0, 1))


def list_seeds():
    t = "manager_lists_fuzz"
    write(t, "config", b"\x00" + SEPARATOR.join(config_bodies()))
    write(t, "alerts", b"\x01" + SEPARATOR.join(alert_bodies()))
    write(t, "selfdiag", b"\x02" + SEPARATOR.join(selfdiag_bodies()))
    reply = LoginReply(myid=42, cycle=10, mgrversion=6.2, dbtime=1700000000, act=1, lang=0,
                       self_=1, topalert=1)
    write(t, "login_reply", b"\x03" + reply.body())
    stream = b"".join(encode_frame(1, 0, i + 1, b) for i, b in enumerate(config_bodies()))
    write(t, "config_stream", b"\x04" + stream + encode_frame(5, 0, 4))


def probe_seeds():
    t = "udp_probe_fuzz"
    opaque = bytes(range(32))
    write(t, "first_manager", bytes([48]) + build_probe(1, opaque, 7) + b"192.0.2.10")
    write(t, "port_9999", bytes([48]) + build_probe(200, opaque, 7) + b"2001:db8::5")
    write(t, "mapped_sender", bytes([48]) + build_probe(1, opaque) + b"::ffff:192.0.2.10")
    write(t, "long", bytes([49]) + build_probe(1, opaque) + b"\0" + b"192.0.2.10")


KEY_LINES = [
    "SETTINGS_KEY=" + "0123456789abcdef" * 4,
    "SETTINGS_IV=" + "fedcba9876543210" * 2,
    "LINK_KEY=" + "00112233445566778899aabbccddeeff" * 2,
    "LINK_HELLO=fuzz hello text",
    "LINK_BANNER=fuzz-link-banner!",
    "LINK_VERSION=fuzz-version-15",
    "MANAGER_ID=manager",
    "MANAGER_PASSWORD=manager password",
    "DBPASS_KEY=0123456789abcdef",
    "DBPASS_DEFAULT_KEY=default key text",
]


def key_seeds():
    t = "key_file_fuzz"
    write(t, "complete", ("\n".join(KEY_LINES) + "\n").encode())
    write(t, "comments_crlf", ("# link values\r\n\r\n" + "\r\n".join(KEY_LINES)).encode())
    write(t, "missing", ("\n".join(KEY_LINES[:-1]) + "\n").encode())
    write(t, "bad_hex", ("\n".join(["LINK_KEY=xyz"] + KEY_LINES[:2] + KEY_LINES[3:])).encode())


def isql_seeds():
    t = "isql_output_fuzz"
    banner = b"-----------------------------------------------------------------\n" \
             b"     Altibase Client Query utility.\n\n"
    write(t, "rows", b"\x03" + banner + b"iSQL> 1 |^ order-service|^ 4321 |^$\n"
          b"  2|^batch-loader|^4294967301|^$  \nonly|^two|^$\n1 row selected.\n")
    write(t, "continued", b"\x03" + b"7|^SELECT 1\n FROM dual|^\nACTIVE|^$\n")
    write(t, "stop_first", b"\x12" + b"a|^b|^$\nc|^d|^$\n")
    sessions = HERE.parent / "tests" / "fixtures" / "cmdmode_out" / "sess_isql.out"
    write(t, "sessions", b"\x07" + sessions.read_bytes())


def main():
    link_seeds()
    list_seeds()
    probe_seeds()
    key_seeds()
    isql_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
