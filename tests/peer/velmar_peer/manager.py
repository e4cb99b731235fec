"""The manager's two kinds of session, after the link handshake.

Monitor session (the agent connected to the manager): read the agent's
registration (10001), answer it (code 1 with the login values, or a refusal
with an empty body), read the agent's acknowledgement of an acceptance, run
the requests, end.

Session to the agent's port (the manager connected): send the credentials,
read the answer (a 16 first when the message was 10000), run the requests
when accepted, end.

Ends: "5" sends the end code and waits for the agent to close without an
answer; "close" closes at once; "wait" sends nothing and waits for the agent
to close (a stop of the agent, or its receive time-out).  Every step is
reported through emit as one JSON-ready dict.
"""

import socket
import time

from .codes import END, LOGIN, OK, UNSUPPORTED, result_text
from .frame import FrameError
from .link import LinkError
from .login import LoginReply, send_credentials
from .registration import decode_registration
from .script import Runner

ENDS = ("5", "close", "wait")


class SessionPlan:
    """What the manager does in one session; unset login values take the
    defaults described with the command-line options."""

    def __init__(self, login_code=OK, myid=None, cycle=30, mgr_version=1.0, dbtime=None, gap=0,
                 act=1, lang=0, self_=0, top=0, steps=(), end="5", idle=0.0,
                 wait_timeout=10.0):
        if end not in ENDS:
            raise ValueError("end must be one of %s" % ", ".join(ENDS))
        self.login_code = login_code
        self.myid = myid
        self.cycle = cycle
        self.mgr_version = mgr_version
        self.dbtime = dbtime
        self.gap = gap
        self.act = act
        self.lang = lang
        self.self_ = self_
        self.top = top
        self.steps = list(steps)
        self.end = end
        self.idle = idle
        self.wait_timeout = wait_timeout

    def login_reply(self, registered_dbid, now=None):
        """The acceptance values: myid is the one given, else the agent's own
        DBID when it has one, else 1; dbtime the one given, else the clock
        plus the gap."""
        if self.myid is not None:
            myid = self.myid
        else:
            myid = registered_dbid if registered_dbid and registered_dbid > 0 else 1
        dbtime = self.dbtime
        if dbtime is None:
            dbtime = int(time.time() if now is None else now) + self.gap
        return LoginReply(myid=myid, cycle=self.cycle, mgrversion=self.mgr_version,
                          dbtime=dbtime, act=self.act, lang=self.lang, self_=self.self_,
                          topalert=self.top)


def serve_monitor_session(link, plan, emit, decode=None):
    """The manager's side of a session the agent opened, after the handshake.
    plan is a SessionPlan, or a callable that picks one by the session type
    of the registration (SESSTYPE -> SessionPlan).  True when the
    conversation went as planned."""
    return _serve(link, plan, emit, decode, lambda: _login(link, plan, emit))


def _login(link, plan, emit):
    """Registration and login reply: (True accepted (and acknowledged), False
    refused, None when the session failed; the plan of the session)."""
    frame = link.recv_frame()
    if frame is None:
        emit({"event": "closed"})
        return None, plan
    if frame.code != LOGIN:
        _error(emit, "expected the registration %d, got %d" % (LOGIN, frame.code))
        return None, plan
    fields, problems = decode_registration(frame.body)
    emit({"event": "registration", "sub": frame.sub, "seq": frame.seq,
          "body_len": len(frame.body), "fields": fields, "problems": problems})
    if callable(plan):
        plan = plan(fields.get("SESSTYPE"))
    return _answer_login(link, plan, fields, emit), plan


def _answer_login(link, plan, fields, emit):
    if plan.login_code == 0:
        # No login reply at all: the peer waits for the agent to give the session up.
        emit({"event": "login", "code": 0, "held": True})
        received, closed = link.drain()
        emit({"event": "drain", "received": received.hex(), "closed": closed})
        return False
    if plan.login_code != OK:
        link.send_frame(plan.login_code, 0)
        emit({"event": "login", "code": plan.login_code})
        return False
    reply = plan.login_reply(fields.get("DBID"))
    link.send_frame(OK, 0, reply.body())
    emit({"event": "login", "code": OK, "values": reply.to_json()})
    ack = link.recv_frame()
    if ack is None:
        emit({"event": "closed"})
        _error(emit, "closed before the login acknowledgement")
        return None
    emit({"event": "login_ack", "code": ack.code, "sub": ack.sub, "body_len": len(ack.body),
          "ok": (ack.code, ack.sub, len(ack.body)) == (OK, 0, 0)})
    return True


def authenticate(link, manager_id, password, emit, code=LOGIN):
    """Sends the credential message and reads the agent's answer: one header,
    or 16 and then another after a 10000.  Returns the last code received,
    or None when the agent closed without one."""
    data = send_credentials(link, manager_id, password, code)
    emit({"event": "sent", "code": code, "sub": 0, "seq": link.send_seq, "bytes": len(data)})
    codes = []
    while True:
        frame = link.recv_frame()
        if frame is None:
            emit({"event": "closed"})
            break
        codes.append(frame.code)
        emit({"event": "frame", **frame.to_json(), "result": result_text(frame.code)})
        if frame.code != UNSUPPORTED or len(codes) == 2:
            break
    last = codes[-1] if codes else None
    emit({"event": "auth", "code": last, "result": result_text(last) if codes else None,
          "replies": codes})
    return last


def serve_agent_session(link, manager_id, password, plan, emit, decode=None, code=LOGIN):
    """The manager's side of a session it opened to the agent's port, after
    the handshake.  True when the conversation went as planned."""
    def start():
        answer = authenticate(link, manager_id, password, emit, code)
        return (None if answer is None else answer == OK), plan
    return _serve(link, plan, emit, decode, start)


def _serve(link, plan, emit, decode, start):
    """Runs start ((True accepted, False refused, None failed; the plan)),
    then the requests and the end, or after a refusal the wait for the
    agent's close."""
    try:
        accepted, plan = start()
        if accepted is None:
            return False
        if not accepted:
            return finish(link, "wait", 0.0, plan.wait_timeout, emit)
        return _requests_and_end(link, plan, emit, decode)
    except FrameError as exc:
        return _error(emit, str(exc), header=_header(exc))
    except LinkError as exc:
        return _error(emit, exc.reason, **exc.info)


def _requests_and_end(link, plan, emit, decode):
    runner = Runner(link, emit, decode)
    ok = runner.run(plan.steps)
    if runner.ended:
        return ok
    return finish(link, plan.end, plan.idle, plan.wait_timeout, emit) and ok


def finish(link, end, idle, wait_timeout, emit):
    """Ends a session as asked; True when the agent closed when it should."""
    if idle > 0:
        time.sleep(idle)
    if end == "close":
        link.close()
        emit({"event": "end", "how": "close"})
        return True
    if end == "5":
        data = link.send_frame(END, 0)
        emit({"event": "sent", "code": END, "sub": 0, "seq": link.send_seq, "bytes": len(data)})
    return wait_for_close(link, wait_timeout, emit)


def wait_for_close(link, timeout, emit):
    """Reads until the agent closes or the time-out; reports what came, and
    how long the wait was."""
    start = time.monotonic()
    link.sock.settimeout(timeout)
    data, closed = link.drain()
    emit({"event": "drain", "received": data.hex(), "closed": closed,
          "elapsed": round(time.monotonic() - start, 3)})
    return closed


def _error(emit, reason, **info):
    report = {"event": "error", "reason": reason}
    report.update({k: v for k, v in info.items() if v is not None})
    emit(report)
    return False


def _header(exc):
    header = getattr(exc, "header", None)
    return header.to_json() if header is not None else None


def hold_silently(conn, stop):
    """Keeps an accepted connection open without ever answering, reading and
    dropping what arrives, until the other end closes or stop is set.
    Returns (whether the other end closed, bytes received)."""
    conn.settimeout(0.2)
    received = 0
    while not stop.is_set():
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return True, received
        if not chunk:
            return True, received
        received += len(chunk)
    return False, received
