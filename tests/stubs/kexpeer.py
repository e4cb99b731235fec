#!/usr/bin/python3
"""The far end of the link's older key exchange and of the authentication-key link, for tests.

Written from the protocol description with python3-cryptography (RSA, and RC4 through its ARC4
algorithm), not from the agent's code.

    kexpeer.py holder --banner B [--role R] [--skip-hello] [--bits N] [--padding P]
                      [--expect N] [--reply TEXT]
        listens (prints "PORT <n>"), sends its RSA public key and takes the session key
    kexpeer.py taker --port N --banner B [--padding P] [--key HEX] [--garbage]
                     [--expect N] [--reply TEXT]
        connects, takes the public key and sends a session key
    kexpeer.py qor [--server-id ID] [--status N] [--text T] [--trail T]
        listens, reads one authentication request and answers it

After a key exchange both modes read --expect bytes enciphered with RC4, print them, and send
--reply enciphered with RC4. With --aes-key HEX (the link key of a process that holds AES
schedules) the same bytes travel under AES-256-CBC instead: one chaining value, zero at the start,
carried from the received bytes to the reply. Events are JSON lines on standard output.
"""

import argparse
import os
import socket
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from stubio import emit, recv_exact

MAGIC = 0x62382060


def recv_int(conn):
    return int.from_bytes(recv_exact(conn, 4), "big", signed=True)


def rc4(key):
    # The session key may be any length up to 100 bytes; the ARC4 class only admits a few key
    # sizes, but the cipher library takes any length, so the size check is stepped around.
    algorithm = algorithms.ARC4.__new__(algorithms.ARC4)
    algorithm.key = key
    return Cipher(algorithm, mode=None)


def rsa_pad(name):
    if name == "oaep":
        return rsa_padding.OAEP(mgf=rsa_padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(),
                                label=None)
    return rsa_padding.PKCS1v15()


def hello_block(banner, role):
    text = banner + (" " + role if role is not None else "") + "\r\n"
    return text.encode("latin-1")[:127].ljust(128, b"\0")


def aes_phase(conn, key, args):
    chain = bytes(16)
    if args.expect > 0:
        data = recv_exact(conn, args.expect)
        dec = Cipher(algorithms.AES(key), modes.CBC(chain)).decryptor()
        emit(event="received", plain=(dec.update(data) + dec.finalize()).hex(), sealed=data.hex())
        chain = data[-16:]
    if args.reply:
        enc = Cipher(algorithms.AES(key), modes.CBC(chain)).encryptor()
        conn.sendall(enc.update(args.reply.encode("latin-1")) + enc.finalize())
    emit(event="done")


def link_phase(conn, key, args):
    if args.aes_key:
        aes_phase(conn, bytes.fromhex(args.aes_key), args)
        return
    cipher = rc4(key)
    dec = cipher.decryptor()
    enc = cipher.encryptor()
    if args.expect > 0:
        data = recv_exact(conn, args.expect)
        emit(event="received", plain=dec.update(data).hex(), sealed=data.hex())
    if args.reply:
        conn.sendall(enc.update(args.reply.encode("latin-1")))
    emit(event="done")


def run_holder(args):
    key = rsa.generate_private_key(public_exponent=65537, key_size=args.bits)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    conn, _ = listener.accept()
    conn.settimeout(20)
    if not args.skip_hello:
        conn.sendall(hello_block(args.banner, args.role))
        emit(event="magic", value=recv_int(conn))
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.PKCS1)
    conn.sendall(len(der).to_bytes(4, "big") + der)
    try:
        sealed = recv_exact(conn, recv_int(conn))
    except ConnectionError:
        emit(event="closed")
        return
    session = key.decrypt(sealed, rsa_pad(args.padding))
    emit(event="session", key=session.hex(), sealed_len=len(sealed), der_len=len(der))
    link_phase(conn, session, args)


def run_taker(args):
    conn = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    if not args.skip_hello:
        hello = recv_exact(conn, 128)
        emit(event="hello", text=hello.rstrip(b"\0").decode("latin-1"))
        conn.sendall(MAGIC.to_bytes(4, "big"))
    der = recv_exact(conn, recv_int(conn))
    public = serialization.load_der_public_key(der)
    n = min(100, len(der) - 42)
    session = bytes.fromhex(args.key).ljust(100, b"\0") if args.key else os.urandom(100)
    session = session[:n]
    if args.garbage:
        sealed = os.urandom(public.key_size // 8)
    else:
        sealed = public.encrypt(session, rsa_pad(args.padding))
    conn.sendall(len(sealed).to_bytes(4, "big") + sealed)
    emit(event="session", key=session.hex(), der_len=len(der), bits=public.key_size)
    link_phase(conn, session, args)
    try:
        conn.recv(1)
    except OSError:
        pass


def run_qor(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    conn, _ = listener.accept()
    conn.settimeout(20)
    tag = recv_exact(conn, 4)
    total = recv_int(conn)
    length = recv_int(conn)
    key = recv_exact(conn, length)
    emit(event="request", tag=tag.decode("latin-1"), total=total, length=length, key=key.hex())
    text = args.text.encode("latin-1")
    head = (args.server_id.encode("latin-1") + (7).to_bytes(4, "big") +
            args.status.to_bytes(4, "big", signed=True) + len(text).to_bytes(4, "big"))
    conn.sendall(head + text + args.trail.encode("latin-1"))
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["holder", "taker", "qor"])
    parser.add_argument("--banner", default="")
    parser.add_argument("--role")
    parser.add_argument("--skip-hello", action="store_true")
    parser.add_argument("--bits", type=int, default=1024)
    parser.add_argument("--padding", default="pkcs1")
    parser.add_argument("--port", type=int)
    parser.add_argument("--key")
    parser.add_argument("--garbage", action="store_true")
    parser.add_argument("--expect", type=int, default=0)
    parser.add_argument("--reply", default="")
    parser.add_argument("--aes-key")
    parser.add_argument("--server-id", default="VQSV")
    parser.add_argument("--status", type=int, default=1)
    parser.add_argument("--text", default="")
    parser.add_argument("--trail", default="")
    args = parser.parse_args()
    try:
        {"holder": run_holder, "taker": run_taker, "qor": run_qor}[args.mode](args)
    except (ConnectionError, OSError, ValueError) as e:
        emit(event="error", text=str(e))


if __name__ == "__main__":
    main()
