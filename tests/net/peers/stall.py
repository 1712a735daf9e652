#!/usr/bin/env python3
"""A peer on 127.0.0.1 that stalls a client in one of several ways.

Usage: stall.py MODE FOLDER

MODE is one of:
  head         HTTPS: the handshake completes, the request is read, then
               the answer's head comes one byte every 5 s
  hello        TLS: the ClientHello is read, then a ServerHello record
               comes one byte every 5 s (never complete)
  proxy        an HTTP proxy: the CONNECT request is read, then its answer
               comes one byte every 5 s
  silent       accepts the connection and never sends a byte
  tls-silent   HTTPS: the handshake completes, the request is read, then
               nothing is ever sent
  body         HTTPS: the request is read, a head without Content-Length
               is sent, then the body one line every second, never ending
  plain-body   the same over plain HTTP

FOLDER receives ca.pem (the authority the client must trust, made with
the openssl tool), requests.log (the first line of each request) and,
once the peer listens, port (written through a temporary name). Each
connection is served on its own thread and for at most 300 s; the peer
never ends by itself (the test kills its process group).
"""
import os
import socket
import ssl
import sys
import threading
import time

# The shared test CA; no byte-code is left in the source tree.
sys.dont_write_bytecode = True
from testca import make_certificates  # noqa: E402

mode = sys.argv[1]
folder = os.path.abspath(sys.argv[2])
# The longest a connection is served.
LIMIT = 300.0


def read_head(stream):
    """Reads up to the empty line; logs the first line."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        piece = stream.recv(4096)
        if not piece:
            break
        data += piece
    first = data.split(b"\r\n", 1)[0].decode("latin-1")
    with open(os.path.join(folder, "requests.log"), "a") as log:
        log.write(first + "\n")
    return data


def trickle(stream, data, every):
    start = time.monotonic()
    for byte in data:
        if time.monotonic() - start > LIMIT:
            return
        stream.sendall(bytes([byte]))
        time.sleep(every)


def wait_out(stream):
    stream.settimeout(LIMIT)
    try:
        while stream.recv(4096):
            pass
    except OSError:
        pass


def serve(connection, context):
    try:
        if mode in ("head", "tls-silent", "body"):
            connection = context.wrap_socket(connection, server_side=True)
        if mode == "hello":
            connection.recv(65536)
            # A handshake record header announcing 64 bytes, then its body
            # one byte at a time.
            trickle(connection, b"\x16\x03\x03\x00\x40" + b"\x02" * 64, 5.0)
        elif mode == "proxy":
            read_head(connection)
            trickle(connection, b"HTTP/1.0 200 Connection established\r\n\r\n", 5.0)
        elif mode == "head":
            read_head(connection)
            trickle(connection, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 5.0)
        elif mode in ("body", "plain-body"):
            read_head(connection)
            connection.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            start = time.monotonic()
            line = 0
            while time.monotonic() - start < LIMIT:
                connection.sendall(b"<kuid:%d:1> FT 1300000000 Asset %d\n" % (line + 1, line))
                line += 1
                time.sleep(1.0)
        elif mode == "tls-silent":
            read_head(connection)
        wait_out(connection)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            connection.close()
        except OSError:
            pass


certs = make_certificates(folder, "Stall Test")
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(os.path.join(folder, "port.tmp"), "w") as out:
    out.write("%d\n" % listener.getsockname()[1])
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
while True:
    accepted, _ = listener.accept()
    threading.Thread(target=serve, args=(accepted, context), daemon=True).start()
