"""Serves a store directory over HTTP on 127.0.0.1 for the pak-cdn tests.

Usage: serve_store.py DIRECTORY [--manifest MODE] [--fault MODE] [--only REGEX]
                      [--flaky N] [--retry-after SECONDS]
                      [--require-header 'NAME: VALUE'] [--require-query QUERY]
                      [--log FILE] [--max-age SECONDS] [--etag md5|time]

Binds an ephemeral port and prints it on its own line once it accepts
connections, then serves until it is terminated. Files are served as
python3 -m http.server serves them (links are followed, a query is ignored),
over HTTP/1.1 with keep-alive, for GET and HEAD alike.

--fault MODE makes the server misbehave for every file whose path (without
its leading "/") matches --only (a regular expression searched for; every
file when absent). --manifest MODE is --fault MODE --only '^manifest\\.json$'.
  404       answer 404 Not Found
  500       answer 500 Internal Server Error
  redirect  answer 302 Found, to the same path with "?moved"
  short     promise more bytes in Content-Length than the body has, then close
  garbage   answer 200 with bytes that are not the file's
  drip      send the file's headers, then its body two bytes a second
  endless   answer 200 with a chunked body of zero bytes that never ends
  long      answer 200 with a chunked body: the file's bytes and one more
  cut       promise the file's length, send half of it, then close
  forge     answer HEAD as for the file, and GET with as many other bytes

--etag gives every file served whole an ETag: md5 the MD5 of its bytes, as
S3 does; time its modification time and size, as nginx does.

--flaky N answers the first N requests for each matching path 503 Service
Unavailable with Retry-After (--retry-after, default 1 second).
--require-header answers 401 to a request without that exact header, and
--require-query answers 403 to one whose query is not exactly QUERY.
--log appends one line per request: "METHOD PATH PORT", the client's port
naming its connection.
--max-age gives every file served (200 and 304 answers alike, as nginx
does) the Cache-Control a bucket's objects carry: immutable for a year for
what is named by its digest (schema 2 and schema 1 shard files, everything
under releases/), "public, max-age=SECONDS" for the rest, links included.
"""

import argparse
import collections
import functools
import hashlib
import http.server
import os
import re
import sys
import threading
import time
import urllib.parse


DIGEST_NAMED = re.compile(r"^(shards/[0-9a-f]{2}/[0-9a-f]{32}\.bin|shards/[0-9a-f]{64}\.bin|releases/.*)$")


class StoreHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in two writes; with Nagle's algorithm the second
    # waits for the client's delayed acknowledgement of the first on every
    # kept-alive request.
    disable_nagle_algorithm = True
    fault = None
    only = None
    flaky = 0
    retry_after = 1
    required_header = None
    required_query = None
    log_path = None
    max_age = None
    etag = None
    requests_seen = collections.Counter()
    lock = threading.Lock()

    def log_message(self, format, *args):
        pass  # the tests read only the port from standard output

    def send_response(self, code, message=None):
        self.status_sent = code
        super().send_response(code, message)

    def end_headers(self):
        if self.max_age is not None and getattr(self, "status_sent", None) in (200, 304):
            self.send_header("Cache-Control", self.cache_control())
        if self.etag and getattr(self, "status_sent", None) == 200:
            path = self.translate_path(self.path)
            if os.path.isfile(path):
                if self.etag == "md5":
                    with open(path, "rb") as file:
                        self.send_header("ETag", '"%s"' % hashlib.md5(file.read()).hexdigest())
                else:
                    status = os.stat(path)
                    self.send_header("ETag", '"%x-%x"' % (int(status.st_mtime), status.st_size))
        super().end_headers()

    def cache_control(self):
        if DIGEST_NAMED.search(self.relative_path()):
            return "public, max-age=31536000, immutable"
        return f"public, max-age={self.max_age}"

    def relative_path(self):
        return urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")

    def matches(self):
        return self.only is None or re.search(self.only, self.relative_path()) is not None

    def do_GET(self):
        if self.gate():
            super().do_GET()

    def do_HEAD(self):
        if self.gate():
            super().do_HEAD()

    # Answers the request itself when it is refused or misbehaved on, and
    # says whether the file is still to be served.
    def gate(self):
        if self.log_path:
            with self.lock, open(self.log_path, "a") as log:
                log.write(f"{self.command} {self.path} {self.client_address[1]}\n")
        if self.required_header is not None:
            name, _, value = self.required_header.partition(":")
            if self.headers.get(name.strip()) != value.strip():
                self.send_error(401, "Unauthorized")
                return False
        if self.required_query is not None and urllib.parse.urlsplit(self.path).query != self.required_query:
            self.send_error(403, "Forbidden")
            return False
        if not self.matches():
            return True
        if self.flaky:
            with self.lock:
                self.requests_seen[self.relative_path()] += 1
                seen = self.requests_seen[self.relative_path()]
            if seen <= self.flaky:
                self.send_response(503)
                self.send_header("Retry-After", str(self.retry_after))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return False
        if self.fault is None or (self.fault == "forge" and self.command == "HEAD"):
            return True
        self.misbehave(self.fault)
        return False

    def file_bytes(self):
        try:
            with open(self.translate_path(self.path), "rb") as file:
                return file.read()
        except OSError:
            return b""

    def misbehave(self, mode):
        if mode in ("404", "500"):
            self.send_error(int(mode))
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", urllib.parse.urlsplit(self.path).path + "?moved")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode in ("endless", "long"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command == "HEAD":
                return
            if mode == "long":
                body = self.file_bytes() + b"!"
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
                return
            chunk = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                self.close_connection = True
            return
        body = self.file_bytes()
        if mode == "short":
            body = b'{"version": 2, "generated_at": "'
        elif mode == "garbage":
            body = b"\x00\xffnot json at all"
        elif mode == "forge":
            body = bytes(byte ^ 0x01 for byte in body)
        promised = len(body) + (100 if mode == "short" else 0)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(promised))
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            if mode == "drip":
                for start in range(0, len(body), 2):
                    self.wfile.write(body[start:start + 2])
                    self.wfile.flush()
                    time.sleep(1)
            elif mode == "cut":
                self.wfile.write(body[: len(body) // 2])
            else:
                self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            pass
        if mode in ("short", "cut", "garbage"):
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    modes = ["404", "500", "redirect", "short", "garbage", "drip", "endless", "long", "cut", "forge"]
    parser.add_argument("--manifest", choices=modes)
    parser.add_argument("--fault", choices=modes)
    parser.add_argument("--only")
    parser.add_argument("--flaky", type=int, default=0)
    parser.add_argument("--retry-after", type=int, default=1)
    parser.add_argument("--require-header")
    parser.add_argument("--require-query")
    parser.add_argument("--log")
    parser.add_argument("--max-age", type=int)
    parser.add_argument("--etag", choices=["md5", "time"])
    options = parser.parse_args()
    StoreHandler.fault = options.fault or options.manifest
    StoreHandler.only = r"^manifest\.json$" if options.manifest else options.only
    StoreHandler.flaky = options.flaky
    StoreHandler.retry_after = options.retry_after
    StoreHandler.required_header = options.require_header
    StoreHandler.required_query = options.require_query
    StoreHandler.log_path = options.log
    StoreHandler.max_age = options.max_age
    StoreHandler.etag = options.etag
    handler = functools.partial(StoreHandler, directory=options.directory)
    # A backlog for a client's parallel connections: the default of 5 drops some.
    http.server.ThreadingHTTPServer.request_queue_size = 64
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
