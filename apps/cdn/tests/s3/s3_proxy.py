#!/usr/bin/env python3
"""A misbehaving peer in front of an S3 endpoint, for the publish tests.

    s3_proxy.py UPSTREAM [--fail-first N] [--stall-after N]

Listens on 127.0.0.1 at a port of its choosing and prints it as the first
line. Requests are passed on to UPSTREAM byte for byte (the Host header too,
so that signatures made for the proxy's address stay valid), except that the
first N requests get 503 SlowDown, and with --stall-after every request after
the first N passed on is held unanswered: the proxy then prints "stalled" on
a line of its own, and a test kills the client at that moment.
"""
import argparse
import http.client
import http.server
import sys
import threading
import urllib.parse

lock = threading.Lock()
seen = 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("upstream")
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--stall-after", type=int, default=-1)
    options = parser.parse_args()
    upstream = urllib.parse.urlsplit(options.upstream)
    stalled = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            global seen
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            with lock:
                seen += 1
                number = seen
            if number <= options.fail_first:
                answer = b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>SlowDown</Code></Error>'
                self.send_response(503)
                self.send_header("Content-Type", "application/xml")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(answer)
                return
            if options.stall_after >= 0 and number > options.fail_first + options.stall_after:
                if not stalled.is_set():
                    stalled.set()
                    print("stalled", flush=True)
                threading.Event().wait()
            connection = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=60)
            headers = {name: value for name, value in self.headers.items()}
            connection.request(self.command, self.path, body=body if body or self.command in ("PUT", "POST") else None,
                               headers=headers, encode_chunked=False)
            response = connection.getresponse()
            data = response.read()
            self.send_response(response.status)
            for name, value in response.getheaders():
                if name.lower() not in ("transfer-encoding", "connection", "content-length"):
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(data) if self.command != "HEAD" else
                                                   response.getheader("Content-Length") or 0))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            connection.close()

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a client killed or gone mid-request is what the tests do

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
