"""Runs a conversation script over a Link and reports what happens.

A script is a JSON list of steps, run in order:

    {"code": C, "sub": S, "fields": [...]}   send one message; optional
        "seq" (this message's sequence number instead of the next one),
        "override" ({"magic", "word1", "word6", "body_len", "pad_len",
        "pad_bytes"}: crafted header words / pad size) and "truncate" (send
        only the first N bytes; a multiple of 16 on an enciphered link)
    {"recv": N}                  receive N messages
    {"recv_until": CODE}         receive messages up to one with this code
    {"recv_until_close": true}   receive messages until the other end closes
    {"expect_close": true}       read raw bytes until the other end closes
    {"raw_hex": "..."}           send bytes through the link cipher
    {"plain_hex": "..."}         send bytes as they are, never enciphered
    {"sleep": SECONDS}
    {"hold_until_file": PATH}    wait until PATH exists; meanwhile run the
        "keepalive" step (default: request 10005 sub-code 17010) every
        "every" seconds (default 10), so that the other end's receive
        time-out never ends the conversation; fails after "limit" seconds
        (default 600)
    {"close": true}              stop here and close
    {"request": C, ...}          one request and its answer (see requests.py)
    {"upgrade": {...}}, {"log_list": ...}, {"log_files": {...}}
                                 the file transfers (see transfer.py)

Receiving steps take an optional "decode" list (see fields.read_fields), and
an optional "records" kind ("event", "selfdiag" or "alert", see alerts.py;
"memstat", "memts" or "datafile", see storage.py; "param" or "rep", see
changes.py; "query", see userquery.py):
every record of code 1 is then also reported field by field by name, as
"record" with its "problems".
A script without any receiving step gets a final {"recv_until_close": true}.

Every event is reported as one JSON object through the emit callback.
"""

import os
import time

from .alerts import RECORD_KINDS as ALERT_RECORD_KINDS
from .alerts import decode_record
from .changes import RECORD_KINDS as CHANGE_RECORD_KINDS
from .codes import OK, result_text
from .fields import build_body, parse_decode_kinds, read_fields
from .frame import FrameError
from .link import LinkError
from .requests import exchange_of
from .transfer import STEPS as TRANSFER_STEPS
from .userquery import QUERY_FIELDS

RECORD_KINDS = {**ALERT_RECORD_KINDS, **CHANGE_RECORD_KINDS, "query": QUERY_FIELDS}

RECEIVING = ("recv", "recv_until", "recv_until_close", "expect_close",
             "request") + tuple(TRANSFER_STEPS)


class ScriptError(Exception):
    pass


def load_script(path, receive_at_end=True):
    """The steps of a script file.  With receive_at_end, a script without any
    receiving step gets a final {"recv_until_close": true}."""
    import json
    with open(path, "r", encoding="utf-8") as f:
        steps = json.load(f)
    if not isinstance(steps, list):
        raise ScriptError("a script is a JSON list of steps")
    if receive_at_end and not any(isinstance(s, dict) and any(k in s for k in RECEIVING)
                                  for s in steps):
        steps = steps + [{"recv_until_close": True}]
    return steps


class Runner:
    """Runs steps on one link.  Each method returns True to go on, False when
    the conversation has ended (closed or failed); ended is then set, and
    failed too on failure."""

    def __init__(self, link, emit, decode=None):
        self.link = link
        self.emit = emit
        self.decode = parse_decode_kinds(decode) if decode else None
        self.records = None  # record kind of the current step ("records")
        self.failed = False
        self.ended = False

    def run(self, steps):
        for step in steps:
            if not self.step(step):
                self.ended = True
                break
        return not self.failed

    def step(self, step):
        if not isinstance(step, dict):
            raise ScriptError("a step is a JSON object: %r" % (step,))
        decode = parse_decode_kinds(step["decode"]) if "decode" in step else self.decode
        self.records = step.get("records")
        if self.records is not None and self.records not in RECORD_KINDS:
            raise ScriptError("unknown record kind %r" % (self.records,))
        try:
            return self._dispatch(step, decode)
        except FrameError as exc:
            return self._fail(str(exc), header=_header_json(exc))
        except LinkError as exc:
            return self._fail(exc.reason, **exc.info)

    def _dispatch(self, step, decode):
        if "request" in step:
            return self.request(step, decode)
        if "code" in step:
            return self.send(step)
        if "recv" in step:
            return self.recv_count(int(step["recv"]), decode)
        if "recv_until" in step:
            return self.recv_until(int(step["recv_until"]), decode)
        if "recv_until_close" in step:
            return self.recv_until_close(decode)
        if "expect_close" in step:
            return self.expect_close()
        if "raw_hex" in step:
            self.link.send_raw(bytes.fromhex(step["raw_hex"]))
            self.emit({"event": "sent_raw", "bytes": len(step["raw_hex"]) // 2})
            return True
        if "plain_hex" in step:
            self.link.send_plain(bytes.fromhex(step["plain_hex"]))
            self.emit({"event": "sent_plain", "bytes": len(step["plain_hex"]) // 2})
            return True
        if "sleep" in step:
            time.sleep(float(step["sleep"]))
            return True
        if "hold_until_file" in step:
            return self.hold(step)
        if "close" in step:
            return False
        for key, handler in TRANSFER_STEPS.items():
            if key in step:
                return handler(self, step[key], decode)
        raise ScriptError("unknown step %r" % (step,))

    def send(self, step):
        body = build_body(step.get("fields", []))
        data = self.link.send_frame(int(step["code"]), int(step.get("sub", 0)), body,
                                    seq=step.get("seq"), truncate=step.get("truncate"),
                                    **step.get("override", {}))
        report = {"event": "sent", "code": int(step["code"]), "sub": int(step.get("sub", 0)),
                  "bytes": len(data)}
        if len(data) >= 32:
            report["seq"] = int.from_bytes(data[28:32], "big")
        self.emit(report)
        return True

    def recv_one(self, decode, named=False):
        """The next frame (reported), or None after reporting the close.
        named (for the answer to a request) adds the result text of the
        frame's code and decodes only records (code 1)."""
        frame = self.link.recv_frame()
        if frame is None:
            self.emit({"event": "closed"})
            return None
        report = {"event": "frame"}
        report.update(frame.to_json())
        if named:
            report["result"] = result_text(frame.code)
        if decode and (not named or frame.code == OK):
            report["fields"] = read_fields(frame.body, decode)
        if self.records and frame.code == OK:
            report["record"], report["problems"] = decode_record(RECORD_KINDS[self.records],
                                                                 frame.body)
        self.emit(report)
        return frame

    def request(self, step, decode):
        """Sends a request (and the messages that go with it) and receives
        its answer as the request's exchange says; reports a "reply" event
        with the codes received."""
        ex = exchange_of(step)
        self.send({"code": ex.code, "sub": ex.sub, "fields": ex.fields})
        for follow in ex.then:
            self.send(follow)
        codes = []
        while ex.wants_more(codes):
            frame = self.recv_one(decode, named=True)
            if frame is None:
                self.emit({"event": "reply", "request": ex.code, "sub": ex.sub, "codes": codes})
                return self._fail("closed before the answer to %d" % ex.code)
            codes.append(frame.code)
        self.emit({"event": "reply", "request": ex.code, "sub": ex.sub, "codes": codes})
        for follow in ex.after:
            self.send(follow)
        return True

    def hold(self, step):
        path = step["hold_until_file"]
        keepalive = step.get("keepalive", {"request": 10005, "sub": 17010})
        every = float(step.get("every", 10))
        deadline = time.monotonic() + float(step.get("limit", 600))
        last = time.monotonic()
        while not os.path.exists(path):
            now = time.monotonic()
            if now >= deadline:
                return self._fail("%s did not appear" % path)
            if now - last >= every:
                if not self.step(keepalive):
                    return False
                last = time.monotonic()
            time.sleep(0.05)
        self.emit({"event": "held", "file": path})
        return True

    def recv_count(self, count, decode):
        for _ in range(count):
            if self.recv_one(decode) is None:
                return self._fail("closed before the expected message")
        return True

    def recv_until(self, code, decode):
        while True:
            frame = self.recv_one(decode)
            if frame is None:
                return self._fail("closed before message %d" % code)
            if frame.code == code:
                return True

    def recv_until_close(self, decode):
        while self.recv_one(decode) is not None:
            pass
        return False

    def expect_close(self):
        data, closed = self.link.drain()
        self.emit({"event": "drain", "received": data.hex(), "closed": closed})
        if not closed:
            return self._fail("still open")
        return False

    def serve_echo(self, decode):
        """Answers every message with its own code, sub-code and body."""
        try:
            while True:
                frame = self.recv_one(decode)
                if frame is None:
                    return True
                data = self.link.send_frame(frame.code, frame.sub, frame.body)
                self.emit({"event": "sent", "code": frame.code, "sub": frame.sub,
                           "seq": self.link.send_seq, "bytes": len(data)})
        except FrameError as exc:
            return self._fail(str(exc), header=_header_json(exc))
        except LinkError as exc:
            return self._fail(exc.reason, **exc.info)

    def _fail(self, reason, **info):
        self.failed = True
        report = {"event": "error", "reason": reason}
        report.update({k: v for k, v in info.items() if v is not None})
        self.emit(report)
        return False


def _header_json(exc):
    header = getattr(exc, "header", None)
    return header.to_json() if header is not None else None
