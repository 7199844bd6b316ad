"""Serves a store directory over HTTP on 127.0.0.1 for the pak-cdn tests.

Usage: serve_store.py DIRECTORY [--manifest MODE]

Binds an ephemeral port and prints it on its own line once it accepts
connections, then serves until it is terminated. Files are served as
python3 -m http.server serves them (links are followed), over HTTP/1.1 with
keep-alive. MODE makes the server misbehave for manifest.json:
  404      answer 404 Not Found
  short    promise more bytes in Content-Length than the body has, then close
  garbage  answer 200 with bytes that are not JSON
"""

import argparse
import functools
import http.server
import sys


class StoreHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in two writes; with Nagle's algorithm the second
    # waits for the client's delayed acknowledgement of the first on every
    # kept-alive request.
    disable_nagle_algorithm = True
    manifest_mode = None

    def log_message(self, format, *args):
        pass  # the tests read only the port from standard output

    def do_GET(self):
        if self.path.lstrip("/") == "manifest.json" and self.manifest_mode:
            self.misbehave(self.manifest_mode)
            return
        super().do_GET()

    def misbehave(self, mode):
        if mode == "404":
            self.send_error(404, "Not Found")
            return
        body = b'{"version": 2, "generated_at": "' if mode == "short" else b"\x00\xffnot json at all"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) + (100 if mode == "short" else 0)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("--manifest", choices=["404", "short", "garbage"])
    options = parser.parse_args()
    StoreHandler.manifest_mode = options.manifest
    handler = functools.partial(StoreHandler, directory=options.directory)
    # A backlog for a client's parallel connections: the default of 5 drops some.
    http.server.ThreadingHTTPServer.request_queue_size = 64
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
