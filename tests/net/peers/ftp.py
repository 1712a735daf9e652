#!/usr/bin/env python3
"""An FTP peer for the network tests (pyftpdlib).

Usage: ftp.py PORT ROOT RECORD [--no-size]

Serves the folder ROOT read-only on 127.0.0.1:PORT to the user "tester"
with the password "secret". Every command line received is appended to the
file RECORD (one per line, the password included: it is a test password).
With --no-size the SIZE command is refused.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port = int(sys.argv[1])
root = sys.argv[2]
record = sys.argv[3]
no_size = "--no-size" in sys.argv[4:]


class RecordingHandler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(record, "a") as out:
            out.write(line + "\n")
        super().pre_process_command(line, cmd, arg)

    def ftp_SIZE(self, path):
        if no_size:
            self.respond("550 SIZE not allowed here.")
            return
        return super().ftp_SIZE(path)


logging.basicConfig(level=logging.ERROR)
authorizer = DummyAuthorizer()
authorizer.add_user("tester", "secret", root, perm="elr")
RecordingHandler.authorizer = authorizer
RecordingHandler.auth_failed_timeout = 0.05
RecordingHandler.masquerade_address = None
server = FTPServer(("127.0.0.1", port), RecordingHandler)
server.serve_forever()
