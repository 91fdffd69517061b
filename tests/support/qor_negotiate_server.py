#!/usr/bin/python3
"""A web server on 127.0.0.1 that asks for Kerberos single sign-on (SPNEGO).

  qor_negotiate_server.py PORT KEYTAB STALE_KEYTAB RECORD

PORT 0 takes a free one; "listening on PORT" on standard output says which,
once connections are accepted.

A request without a Negotiate token gets 401 with "WWW-Authenticate:
Negotiate". A token is accepted with the keys of KEYTAB (under /stale/, with
those of STALE_KEYTAB, a keytab whose keys the realm has since replaced). An
accepted token gets 200 with a JSON object naming the client's principal, the
method, the path and the body (and "isUniqueInDB": true, which the tool reads
as a yes), plus the server's own token for mutual authentication; /redirect
gets a 302 instead. A token that cannot be accepted gets 401 with "Negotiate"
again. Connections are kept alive (HTTP/1.1).

Each request appends one JSON line to RECORD: method, path, status, principal,
and the tokens received and sent, so that a test can check that none of them
reached what the client writes. Runs in the foreground until SIGTERM; needs
Debian's python3-gssapi.
"""
import base64
import http.server
import json
import os
import sys
import threading

import gssapi


class Acceptor(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, **fields):
        with self.server.lock:
            with open(self.server.record_path, "a", encoding="utf-8") as out:
                out.write(json.dumps(fields) + "\n")

    def answer(self, status, document, headers=()):
        body = json.dumps(document).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        auth = self.headers.get("Authorization") or ""
        if not auth.lower().startswith("negotiate "):
            self.record(method=self.command, path=self.path, status=401, principal="", received="", sent="")
            return self.answer(401, {"error": "Kerberos single sign-on required"},
                               [("WWW-Authenticate", "Negotiate")])
        received = auth.split(" ", 1)[1].strip()
        stale = self.path.startswith("/stale/")
        creds = self.server.stale_creds if stale else self.server.creds
        try:
            context = gssapi.SecurityContext(creds=creds, usage="accept")
            sent = context.step(base64.b64decode(received))
            if not context.complete:
                raise gssapi.exceptions.GSSError(0, 0)
        except (gssapi.exceptions.GSSError, ValueError):
            self.record(method=self.command, path=self.path, status=401, principal="", received=received, sent="")
            return self.answer(401, {"error": "the Kerberos ticket was refused"},
                               [("WWW-Authenticate", "Negotiate")])
        principal = str(context.initiator_name)
        sent_text = base64.b64encode(sent).decode() if sent else ""
        headers = [("WWW-Authenticate", "Negotiate " + sent_text)] if sent_text else []
        status = 302 if self.path == "/redirect" else 200
        if status == 302:
            headers.append(("Location", "/elsewhere"))
        self.record(method=self.command, path=self.path, status=status, principal=principal, received=received,
                    sent=sent_text)
        self.answer(status, {"principal": principal, "method": self.command, "path": self.path, "body": body,
                             "isUniqueInDB": True}, headers)

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


def main():
    port, keytab, stale_keytab, record_path = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Acceptor)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.record_path = record_path
    server.creds = gssapi.Credentials(usage="accept", store={"keytab": keytab})
    server.stale_creds = gssapi.Credentials(usage="accept", store={"keytab": stale_keytab})
    print("listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    os.umask(0o077)
    main()
