#!/usr/bin/env python3
"""A stand-in for the content web service, over HTTPS on 127.0.0.1.

Usage: webservice.py [FOLDER]

FOLDER (default: the working folder) receives:
  ca.pem        the certificate authority the client must trust, made at
                start with the openssl tool (with a certificate for
                DNS:localhost and IP:127.0.0.1 that the peer serves)
  port          the port, written (through a temporary name) once the peer
                listens
  requests.log  each request line as it arrives, one per line

A GET of /<path>[?<query>] answers the file FOLDER/web/<path>[?<query>]
(the query kept as it is in the name), 200 with its bytes. A path ending
in ".gz" with no such file, but with the file of that name without ".gz",
answers that file gzip-compressed (so a case can write an asset list as
text). A file FOLDER/web/<path>.status holding a number answers that
status instead (a case's failing service, e.g. 503). Anything else, and any
path holding "..", is 404. Connections are
kept alive; empty lines before a request (a client's keep-alive ping) are
skipped.
"""
import gzip
import http.server
import os
import socket
import ssl
import sys

# The shared test CA; no byte-code is left in the source tree.
sys.dont_write_bytecode = True
from testca import make_certificates  # noqa: E402

folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_one_request(self):
        try:
            line = self.rfile.readline(65537)
            while line in (b"\r\n", b"\n"):
                line = self.rfile.readline(65537)
            if not line:
                self.close_connection = True
                return
            self.raw_requestline = line
            if not self.parse_request():
                return
            if self.command != "GET":
                self.send_error(501)
                return
            self.do_GET()
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            self.close_connection = True

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(self.requestline + "\n")
        status = self.scripted_status(self.path)
        body = self.answer(self.path)
        if status is not None:
            self.send_response(status)
            body = b"unavailable"
        elif body is None:
            self.send_response(404)
            body = b"missing"
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    @staticmethod
    def local_path(target):
        """The file under FOLDER/web a request names, or None."""
        name = target.lstrip("/")
        if not name or ".." in name.split("/") or "\0" in name:
            return None
        return os.path.join(folder, "web", name)

    @staticmethod
    def scripted_status(target):
        path = Handler.local_path(target)
        if path is None or not os.path.isfile(path + ".status"):
            return None
        with open(path + ".status") as source:
            return int(source.read().strip())

    @staticmethod
    def answer(target):
        path = Handler.local_path(target)
        if path is None:
            return None
        if os.path.isfile(path):
            with open(path, "rb") as source:
                return source.read()
        if path.endswith(".gz") and os.path.isfile(path[:-3]):
            with open(path[:-3], "rb") as source:
                return gzip.compress(source.read())
        return None

    def log_message(self, format, *args):
        pass


certs = make_certificates(folder, "Web Service Test")
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as out:
    out.write("%d\n" % server.server_address[1])
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
