"""The manager's two file transfers: pushing a new agent program (10008) and
taking the agent's log files on a log-upload session (session type 50).

Upgrade push, a script step {"upgrade": {...}} on any session:

    file        path of the program to send (required)
    chunk       data bytes per chunk (1024)
    version     the version field of every chunk (7.0)
    total       the announced total (the file's size); "totals" gives one per
                chunk instead (the last repeats), e.g. to change it mid-way
    sequences   the sequence numbers to send, one per chunk (1, 2, 3, ...)
    lengths     the length field of each chunk (the data bytes in it); a
                length above the data sends the data zero-filled
    pause_after_file / pause_after_chunks
                after that many accepted chunks, wait until the file exists
                (another session's turn), then go on
    end         the code that ends the transfer (5); null sends nothing
    progress    every that many accepted chunks, an {"event": "upgrade_progress",
                "chunks": n}, so that a reader can tell a long push from a stalled one

    The agent answers the request (1 or 2), then every chunk (1 or 2); the
    push stops at the first 2.  Reported as {"event": "upgrade", "open": code,
    "replies": [...], "chunks": n, "ended": bool}.

A chunk body: float version, int32 0, int32 total, int32 sequence, int32
length, 1024 bytes of data.

Log upload, script steps on the upload session:

    {"log_list": true}      51020; the answer (1, 0) carries int32 count and
                            int32 total size: {"event": "log_list", ...}
                            ({"reply": "none"} expects no answer and waits
                            "wait" seconds (2) for one)
    {"log_files": {...}}    51030; for every offer (1, 0: int64 id, int32
                            index, string path, string name, string
                            extension, int32 size) the answer: "answers"
                            maps a file name to "send", "skip" or "cancel";
                            "default" is the answer for the others ("send").
                            Data frames (1, n) carry n bytes in a 4096-byte
                            body, each answered (1, 0), until (50006, 0); a
                            (2, 0) says the agent stops.  "hold_file":
                            {"name": N, "after_frames": K, "until_file": P}
                            holds the answer to the K-th data frame of file
                            N until P exists.  The answer ends with (5, 0).
                            Reported: {"event": "log_offer", ... fields,
                            "answer"}, {"event": "log_file", "name", "bytes",
                            "frames", "subs", "sha256", "end"}, then
                            {"event": "log_files", "end": code, "offers": n}.
"""

import hashlib
import os
import time

from .fields import FieldReader, FieldWriter

UPGRADE = 10008
OK = 1
ERROR = 2
END = 5
LOG_LIST = 51020
LOG_FILES = 51030
SKIP = 50003
CANCEL = 50004
FILE_END = 50006
CHUNK_DATA = 1024
DATA_FRAME = 4096

ANSWERS = {"send": OK, "skip": SKIP, "cancel": CANCEL}


def chunk_body(version, total, sequence, length, data):
    """The body of one upgrade chunk."""
    return (FieldWriter().put_float(version).put_int(0).put_int(total).put_int(sequence)
            .put_int(length).put_bytes(data[:CHUNK_DATA].ljust(CHUNK_DATA, b"\0")).body())


def _pick(values, i, default):
    if not values:
        return default
    return values[min(i, len(values) - 1)]


def _wait_file(path, limit=120.0):
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def push_upgrade(runner, step, _decode=None):
    link, emit = runner.link, runner.emit
    with open(step["file"], "rb") as f:
        data = f.read()
    size = int(step.get("chunk", CHUNK_DATA))
    pieces = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    report = {"event": "upgrade", "open": None, "replies": [], "chunks": 0, "ended": False}
    link.send_frame(UPGRADE, 0)
    frame = link.recv_frame()
    if frame is None:
        emit(report)
        return runner._fail("closed before the answer to %d" % UPGRADE)
    report["open"] = frame.code
    if frame.code != OK:
        emit(report)
        return True
    for i, piece in enumerate(pieces):
        total = int(_pick(step.get("totals"), i, step.get("total", len(data))))
        seq = int(_pick(step.get("sequences"), i, i + 1)) if step.get("sequences") else i + 1
        length = int(step["lengths"][i]) if step.get("lengths") and i < len(step["lengths"]) \
            else len(piece)
        link.send_frame(OK, 0, chunk_body(float(step.get("version", 7.0)), total, seq, length,
                                          piece))
        report["chunks"] += 1
        reply = link.recv_frame()
        if reply is None:
            emit(report)
            return runner._fail("closed during the upgrade push")
        report["replies"].append(reply.code)
        if reply.code != OK:
            emit(report)
            return True
        every = int(step.get("progress", 0))
        if every > 0 and report["chunks"] % every == 0:
            emit({"event": "upgrade_progress", "chunks": report["chunks"]})
        if step.get("pause_after_file") and report["chunks"] == int(
                step.get("pause_after_chunks", 1)):
            emit({"event": "upgrade_paused", "chunks": report["chunks"]})
            if not _wait_file(step["pause_after_file"]):
                emit(report)
                return runner._fail("%s did not appear" % step["pause_after_file"])
    end = step.get("end", END)
    if end is not None:
        link.send_frame(int(end), 0)
        report["ended"] = True
    emit(report)
    return True


def log_list(runner, step, _decode=None):
    link, emit = runner.link, runner.emit
    link.send_frame(LOG_LIST, 0)
    if isinstance(step, dict) and step.get("reply") == "none":
        link.sock.settimeout(float(step.get("wait", 2)))
        data, closed = link.drain()
        emit({"event": "log_list", "answered": bool(data), "closed": closed})
        return not closed
    frame = link.recv_frame()
    if frame is None:
        return runner._fail("closed before the answer to %d" % LOG_LIST)
    reader = FieldReader(frame.body)
    emit({"event": "log_list", "code": frame.code, "sub": frame.sub,
          "count": reader.get_int(), "total": reader.get_int()})
    return True


def _offer(body):
    r = FieldReader(body)
    return {"id": r.get_int64(), "index": r.get_int(),
            "path": r.get_string().decode("utf-8", "replace"),
            "name": r.get_string().decode("utf-8", "replace"),
            "extension": r.get_string().decode("utf-8", "replace"), "size": r.get_int()}


def _receive_file(runner, offer, hold):
    """Data frames of one accepted file up to its end; the report, or None
    when the link closed."""
    link = runner.link
    got = hashlib.sha256()
    report = {"event": "log_file", "name": offer["name"], "path": offer["path"], "bytes": 0,
              "frames": 0, "subs": [], "end": None, "padding_zero": True}
    while True:
        frame = link.recv_frame()
        if frame is None:
            return None
        if frame.code != OK:
            report["end"] = frame.code
            if frame.code == ERROR:
                follow = link.recv_frame()
                report["after_stop"] = None if follow is None else follow.code
            break
        n = frame.sub
        got.update(frame.body[:n])
        report["padding_zero"] &= not any(frame.body[n:DATA_FRAME])
        report["bytes"] += n
        report["frames"] += 1
        report["subs"].append(n)
        report["body_len"] = len(frame.body)
        if hold and hold.get("name") == offer["name"] and report["frames"] == int(
                hold.get("after_frames", 1)):
            runner.emit({"event": "log_held", "name": offer["name"]})
            _wait_file(hold["until_file"])
        link.send_frame(OK, 0)
    report["sha256"] = got.hexdigest()
    return report


def log_files(runner, step, _decode=None):
    link, emit = runner.link, runner.emit
    step = step if isinstance(step, dict) else {}
    answers = step.get("answers", {})
    default = step.get("default", "send")
    link.send_frame(LOG_FILES, 0)
    offers = 0
    while True:
        frame = link.recv_frame()
        if frame is None:
            emit({"event": "log_files", "end": None, "offers": offers})
            return runner._fail("closed during the log files")
        if frame.code != OK:
            emit({"event": "log_files", "end": frame.code, "offers": offers})
            return True
        offers += 1
        offer = _offer(frame.body)
        answer = answers.get(offer["name"], default)
        emit({"event": "log_offer", **offer, "answer": answer})
        link.send_frame(ANSWERS[answer], 0)
        if answer != "send":
            continue
        report = _receive_file(runner, offer, step.get("hold_file"))
        if report is None:
            emit({"event": "log_files", "end": None, "offers": offers})
            return runner._fail("closed during a file")
        emit(report)
        if report["end"] == ERROR:
            emit({"event": "log_files", "end": report.get("after_stop"), "offers": offers})
            return True


# script step key -> handler(runner, value, decode)
STEPS = {"upgrade": push_upgrade, "log_list": log_list, "log_files": log_files}
