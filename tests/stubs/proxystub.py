#!/usr/bin/python3
"""Small proxies for the proxy-chain tests, written from the protocols, not from the agent's code.

    proxystub.py socks4 [--refuse]
    proxystub.py socks5 [--method N] [--user U --password P] [--reply-type 1|3|4] [--fail-connect]
    proxystub.py http [--answer TEXT] [--require-auth U:P] [--flood]

Listens on a loopback port the kernel picks and prints "PORT <n>" first. Then, per request, one
JSON line describing what the client asked for. A granted tunnel relays bytes both ways.
"""

import argparse
import base64
import socket
import sys
import threading

from stubio import emit, recv_exact


def recv_until_zero(conn):
    data = b""
    while True:
        b = recv_exact(conn, 1)
        if b == b"\0":
            return data
        data += b


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(a, b):
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


def open_target(host, port):
    try:
        return socket.create_connection((host, port), timeout=5)
    except OSError:
        return None


def serve_socks4(conn, args):
    head = recv_exact(conn, 8)
    port = int.from_bytes(head[2:4], "big")
    addr = socket.inet_ntoa(head[4:8])
    user = recv_until_zero(conn).decode("latin-1")
    name = None
    if head[4:7] == b"\0\0\0" and head[7] != 0:
        name = recv_until_zero(conn).decode("latin-1")
    emit(event="socks4", version=head[0], command=head[1], address=addr, port=port, user=user,
         name=name)
    target = None if args.refuse else open_target(name or addr, port)
    if target is None:
        conn.sendall(bytes([0, 91]) + b"\0" * 6)
        return
    conn.sendall(bytes([0, 90]) + b"\0" * 6)
    relay(conn, target)


def serve_socks5(conn, args):
    version, count = recv_exact(conn, 2)
    methods = list(recv_exact(conn, count))
    emit(event="socks5-greeting", version=version, methods=methods)
    conn.sendall(bytes([5, args.method]))
    if args.method != 0x81:
        return
    ver, ulen = recv_exact(conn, 2)
    user = recv_exact(conn, ulen).decode("latin-1")
    plen = recv_exact(conn, 1)[0]
    password = recv_exact(conn, plen).decode("latin-1")
    granted = args.user is None or (user == args.user and password == args.password)
    emit(event="socks5-auth", version=ver, user=user, password=password, granted=granted)
    conn.sendall(bytes([1, 0 if granted else 1]))
    if not granted:
        return
    ver, cmd, _, atyp = recv_exact(conn, 4)
    if atyp == 1:
        host = socket.inet_ntoa(recv_exact(conn, 4))
        name = None
    else:
        name = recv_exact(conn, recv_exact(conn, 1)[0]).decode("latin-1")
        host = name
    port = int.from_bytes(recv_exact(conn, 2), "big")
    emit(event="socks5-connect", version=ver, command=cmd, type=atyp, host=host, port=port)
    target = None if args.fail_connect else open_target(host, port)
    if target is None:
        conn.sendall(bytes([5, 5, 0, 1]) + b"\0" * 6)
        return
    if args.reply_type == 3:
        bound = bytes([3, 9]) + b"localhost" + b"\0\0"
    elif args.reply_type == 4:
        bound = bytes([4]) + b"\0" * 18
    else:
        bound = bytes([1]) + b"\x7f\0\0\x01\0\0"
    conn.sendall(bytes([5, 0, 0]) + bound)
    relay(conn, target)


def serve_http(conn, args):
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        data += recv_exact(conn, 1)
    lines = data.decode("latin-1").split("\r\n")
    request = lines[0]
    headers = [line for line in lines[1:] if line]
    emit(event="http", request=request, headers=headers)
    if args.flood:
        conn.sendall(b"HTTP/1.0 200 OK\r\n" + b"X" * 9000)
        return
    if args.answer is not None:
        conn.sendall(args.answer.encode("latin-1").decode("unicode_escape").encode("latin-1"))
        return
    if args.require_auth is not None:
        wanted = "Proxy-Authorization: Basic " + base64.b64encode(
            args.require_auth.encode()).decode()
        if wanted not in headers:
            conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n")
            return
    host, _, port = request.split(" ")[1].rpartition(":")
    target = open_target(host, int(port))
    if target is None:
        conn.sendall(b"HTTP/1.0 502 Bad Gateway\r\n\r\n")
        return
    conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
    relay(conn, target)


def handle(conn, serve, args):
    try:
        serve(conn, args)
    except (OSError, ConnectionError, ValueError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["socks4", "socks5", "http"])
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--method", type=int, default=0x81)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--reply-type", type=int, default=1)
    parser.add_argument("--fail-connect", action="store_true")
    parser.add_argument("--answer")
    parser.add_argument("--require-auth")
    parser.add_argument("--flood", action="store_true")
    args = parser.parse_args()
    serve = {"socks4": serve_socks4, "socks5": serve_socks5, "http": serve_http}[args.kind]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    emit_port = listener.getsockname()[1]
    sys.stdout.write("PORT %d\n" % emit_port)
    sys.stdout.flush()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, serve, args), daemon=True).start()


if __name__ == "__main__":
    main()
