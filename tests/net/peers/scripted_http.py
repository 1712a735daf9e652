#!/usr/bin/env python3
"""A scripted HTTP peer for the network tests.

Usage: scripted_http.py PORT FOLDER

Listens on 127.0.0.1:PORT. Requests are numbered 0, 1, ... across every
connection in the order they complete. Request N (its head up to the empty
line, and a body of its Content-Length) is written byte for byte to
FOLDER/request.N. Then FOLDER/answer.N is sent as it is; when FOLDER/close.N
exists the connection is closed after it. Without answer.N the peer stays
silent until the client goes. A request head is read whatever it holds, so
the peer also plays a proxy: a CONNECT is recorded and answered like any
request, and what follows on the same connection is the next request.
"""
import os
import socket
import sys
import threading

port = int(sys.argv[1])
folder = sys.argv[2]
counter_lock = threading.Lock()
counter = [0]


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    end = pending.index(b"\r\n\r\n") + 4
    head, rest = pending[:end], pending[end:]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            break
        rest += data
    return head + rest[:length], rest[length:]


def serve(conn):
    pending = b""
    try:
        while True:
            request, pending = read_request(conn, pending)
            if request is None:
                return
            with counter_lock:
                number = counter[0]
                counter[0] += 1
            with open(os.path.join(folder, "request.%d.tmp" % number), "wb") as out:
                out.write(request)
            os.rename(os.path.join(folder, "request.%d.tmp" % number),
                      os.path.join(folder, "request.%d" % number))
            answer = os.path.join(folder, "answer.%d" % number)
            if not os.path.exists(answer):
                while conn.recv(65536):
                    pass
                return
            with open(answer, "rb") as source:
                conn.sendall(source.read())
            if os.path.exists(os.path.join(folder, "close.%d" % number)):
                return
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
