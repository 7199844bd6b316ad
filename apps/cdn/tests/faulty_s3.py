#!/usr/bin/env python3
"""A small S3 server on 127.0.0.1 that misbehaves on demand, for the pak-cdn tests.

    faulty_s3.py [--load DIR BUCKET/PREFIX] [--put KEY FILE] [--fail REGEX STATUS]
                 [--error-in-ok REGEX] [--forget REGEX] [--refuse-fraction F] [--seed N]
                 [--drip REGEX] [--hold REGEX SECONDS] [--list MODE] [--page-keys N] [--log FILE]
                 [--in-flight-log FILE]

Binds an ephemeral port and prints it on its own line, then serves until it
is terminated. Objects live in memory. Signatures are not checked, but the
rest is strict where a lenient server would hide a client's fault: a path
must be percent-encoded (only unreserved characters, "/" and %XX), a
Content-MD5 or x-amz-content-sha256 must match the body, and a delete
document must not hold a raw control character.

Each request has a name that the fault options' regular expressions are
searched in: "GET key", "HEAD key", "PUT key", "COPY key" (a PUT with
x-amz-copy-source), "LIST prefix" and "DELETE key1 key2 ..." (a multi-object
delete), with keys whole (bucket first) and decoded.

--load DIR BUCKET/PREFIX  puts every file of a baked directory under the
                          prefix, a link as a copy of its target, thirty days old
--put KEY FILE            one more object (KEY is BUCKET/KEY) of FILE's bytes, thirty days old
--fail REGEX STATUS       answers every matching request STATUS with an S3 error
--error-in-ok REGEX       answers 200 with an S3 error document and does nothing
--forget REGEX            acknowledges a matching PUT or COPY and keeps nothing
--refuse-fraction F       answers about F of all requests 503 SlowDown; whether
                          the n-th request of a name is refused depends on the
                          seed, the name and n only, whatever the order of arrival
--drip REGEX              sends a matching GET's body four bytes a second
--hold REGEX SECONDS      answers a matching request only after SECONDS
--list MODE               normal; ignore-start-after (lists from the first key
                          whatever start-after asks); empty-forever (a fresh continuation token and no
                          key, page after page); flood:N[:LENGTH] (N more keys of
                          LENGTH bytes under the prefix asked for, 1,000 a page)
--page-keys N             keys in a page of a listing (default 1,000)
--log FILE                appends each request's name and raw path, tab-separated
--in-flight-log FILE      appends each request's name and how many requests the
                          server was answering when it came, itself included
"""

import argparse
import base64
import hashlib
import html
import http.server
import os
import re
import sys
import threading
import time
import urllib.parse

UNRESERVED = re.compile(r"^(?:[A-Za-z0-9\-._~/]|%[0-9A-Fa-f]{2})*$")
THIRTY_DAYS = 30 * 86400
CODES = {400: "InvalidRequest", 404: "NoSuchKey", 500: "InternalError", 503: "SlowDown"}


class Object:
    def __init__(self, data, content_type="application/octet-stream", cache_control="", modified=None):
        self.data = data
        self.content_type = content_type
        self.cache_control = cache_control
        self.modified = time.time() if modified is None else modified
        self.etag = hashlib.md5(data).hexdigest()


def iso8601(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(seconds))


def xml_text(text):
    escaped = html.escape(text, quote=False)
    return "".join(c if ord(c) >= 0x20 or c in "\t\n" else "&#%d;" % ord(c) for c in escaped)


flood_templates = {}


def flood_template(prefix, length, count):
    """A listing page of `count` keys of `length` bytes under the prefix, its page number left as "#######"."""
    wanted = (prefix, length, count)
    if wanted not in flood_templates:
        stem = prefix + "shards/zz/#######"
        parts = ['<?xml version="1.0" encoding="UTF-8"?><ListBucketResult>']
        for number in range(count):
            key = stem + str(number).rjust(max(length - len(stem), 3), "0")
            parts.append(f"<Contents><Key>{xml_text(key)}</Key><LastModified>{iso8601(0)}</LastModified>"
                         f'<ETag>"{"0" * 32}"</ETag><Size>1</Size></Contents>')
        flood_templates[wanted] = "".join(parts).encode()
    return flood_templates[wanted]


def load_directory(objects, directory, location):
    old = time.time() - THIRTY_DAYS
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, directory)
            if relative.startswith(".pak-slice"):
                continue
            with open(path, "rb") as file:
                data = file.read()
            objects[location.rstrip("/") + "/" + relative] = Object(data, modified=old)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--load", nargs=2, action="append", default=[])
    parser.add_argument("--put", nargs=2, action="append", default=[])
    parser.add_argument("--fail", nargs=2, action="append", default=[])
    parser.add_argument("--error-in-ok", action="append", default=[])
    parser.add_argument("--forget", action="append", default=[])
    parser.add_argument("--refuse-fraction", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--drip", action="append", default=[])
    parser.add_argument("--hold", nargs=2, action="append", default=[])
    parser.add_argument("--in-flight-log")
    parser.add_argument("--list", default="normal")
    parser.add_argument("--page-keys", type=int, default=1000)
    parser.add_argument("--log")
    options = parser.parse_args()

    objects = {}
    for directory, location in options.load:
        load_directory(objects, directory, location)
    for key, path in options.put:
        with open(path, "rb") as file:
            objects[key] = Object(file.read(), modified=time.time() - THIRTY_DAYS)
    lock = threading.Lock()
    seen = {}
    log = open(options.log, "a", buffering=1) if options.log else None
    in_flight_log = open(options.in_flight_log, "a", buffering=1) if options.in_flight_log else None
    in_flight = [0]

    def matches(patterns, name):
        return any(re.search(pattern, name) for pattern in patterns)

    def refused(name):
        if options.refuse_fraction <= 0:
            return False
        with lock:
            count = seen.get(name, 0)
            seen[name] = count + 1
        digest = hashlib.sha256(f"{options.seed}|{name}|{count}".encode()).digest()
        return int.from_bytes(digest[:8], "big") / 2.0 ** 64 < options.refuse_fraction

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", headers=()):
            self.done()
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def error(self, status, code=None):
            code = code or CODES.get(status, "Failed")
            self.answer(status, f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code></Error>'.encode(),
                        [("Content-Type", "application/xml")])

        # A request stops counting as in flight before its answer goes, so that
        # a client sending one request at a time is never seen with two.
        def done(self):
            if getattr(self, "counted", False):
                self.counted = False
                with lock:
                    in_flight[0] -= 1

        def handle_any(self):
            with lock:
                in_flight[0] += 1
                self.counted = True
                arrived_with = in_flight[0]
            try:
                self.handle_counted(arrived_with)
            finally:
                self.done()

        def handle_counted(self, arrived_with):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            raw_path, _, raw_query = self.path.partition("?")
            if not UNRESERVED.match(raw_path):
                return self.error(400, "InvalidURI")
            path = urllib.parse.unquote(raw_path)[1:]
            query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
            name = self.name_of(path, query, body)
            if log:
                log.write(f"{name}\t{self.path}\n")
            if in_flight_log:
                in_flight_log.write(f"{name}\t{arrived_with}\n")
            for pattern, seconds in options.hold:
                if re.search(pattern, name):
                    time.sleep(float(seconds))
            for pattern, status in options.fail:
                if re.search(pattern, name):
                    return self.error(int(status))
            if refused(name):
                return self.error(503)
            if matches(options.error_in_ok, name):
                return self.error(200, "InternalError")
            if not self.body_matches(body):
                return
            if name.startswith("LIST "):
                return self.list(path, query)
            if name.startswith("DELETE "):
                return self.delete(path, body)
            if self.command in ("GET", "HEAD"):
                return self.get(path, name)
            if self.command == "PUT":
                return self.put(path, name, body)
            return self.error(400)

        def name_of(self, path, query, body):
            if self.command == "GET" and "list-type" in query:
                return "LIST " + path + "/" + query.get("prefix", [""])[0]
            if self.command == "POST" and "delete" in query:
                keys = [html.unescape(key) for key in re.findall(rb"<Key>(.*?)</Key>", body, re.S)
                        for key in [key.decode("utf-8", "replace")]]
                return "DELETE " + " ".join(path + "/" + key for key in keys)
            if self.command == "PUT" and self.headers.get("x-amz-copy-source"):
                return "COPY " + path
            return f"{self.command} {path}"

        def body_matches(self, body):
            md5 = self.headers.get("Content-MD5")
            if md5 and base64.b64decode(md5) != hashlib.md5(body).digest():
                self.error(400, "BadDigest")
                return False
            sha256 = self.headers.get("x-amz-content-sha256", "")
            if re.fullmatch("[0-9a-f]{64}", sha256) and sha256 != hashlib.sha256(body).hexdigest():
                self.error(400, "XAmzContentSHA256Mismatch")
                return False
            return True

        def get(self, key, name):
            with lock:
                found = objects.get(key)
            if found is None:
                return self.error(404)
            headers = [("ETag", f'"{found.etag}"'), ("Content-Type", found.content_type),
                       ("Last-Modified", time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(found.modified)))]
            if found.cache_control:
                headers.append(("Cache-Control", found.cache_control))
            if self.command == "GET" and matches(options.drip, name):
                return self.drip(found.data, headers)
            self.answer(200, found.data, headers)

        def drip(self, data, headers):
            self.done()
            self.send_response(200)
            for header, value in headers:
                self.send_header(header, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for at in range(0, len(data), 4):
                    self.wfile.write(data[at:at + 4])
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass

        def put(self, key, name, body):
            source = self.headers.get("x-amz-copy-source")
            if source:
                with lock:
                    found = objects.get(urllib.parse.unquote(source).lstrip("/"))
                if found is None:
                    return self.error(404)
                body = found.data
            stored = Object(body, self.headers.get("Content-Type", "application/octet-stream"),
                            self.headers.get("Cache-Control", ""))
            if not matches(options.forget, name):
                with lock:
                    objects[key] = stored
            if source:
                result = (f'<?xml version="1.0" encoding="UTF-8"?><CopyObjectResult><ETag>"{stored.etag}"</ETag>'
                          f"<LastModified>{iso8601(stored.modified)}</LastModified></CopyObjectResult>")
                return self.answer(200, result.encode(), [("Content-Type", "application/xml")])
            self.answer(200, b"", [("ETag", f'"{stored.etag}"')])

        def list(self, bucket, query):
            prefix = query.get("prefix", [""])[0]
            token = query.get("continuation-token", [""])[0]
            mode = options.list.split(":")
            if mode[0] == "empty-forever":
                return self.list_page([], True, f"token-{time.monotonic_ns()}")
            with lock:
                keys = sorted((key[len(bucket) + 1:] for key in objects if key.startswith(bucket + "/" + prefix)),
                              key=lambda key: key.encode())
                listed = [(key, objects[bucket + "/" + key]) for key in keys]
            if mode[0] == "flood":
                return self.list_flood(prefix, token, int(mode[1]), int(mode[2]) if len(mode) > 2 else 0)
            after = base64.urlsafe_b64decode(token.encode()).decode() if token else None
            start_after = query.get("start-after", [""])[0]
            if after is None and start_after and mode[0] != "ignore-start-after":
                after = start_after[len(bucket) + 1:] if start_after.startswith(bucket + "/") else start_after
            page = [item for item in listed if after is None or item[0].encode() > after.encode()][:options.page_keys]
            truncated = len(page) == options.page_keys and page[-1][0] != listed[-1][0]
            contents = [(key, found.modified, found.etag, len(found.data)) for key, found in page]
            next_token = base64.urlsafe_b64encode(page[-1][0].encode()).decode() if truncated else ""
            self.list_page(contents, truncated, next_token)

        def list_flood(self, prefix, token, claimed, length):
            # Each page is one template with its number written in: keys in
            # ascending order, and pages as fast as the client can take them.
            page = int(token) if token else 0
            count = min(1000, claimed - page * 1000)
            template = flood_template(prefix, length, count)
            truncated = (page + 1) * 1000 < claimed
            end = (f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"
                   + (f"<NextContinuationToken>{page + 1}</NextContinuationToken>" if truncated else "")
                   + "</ListBucketResult>")
            body = template.replace(b"#######", b"%07d" % page) + end.encode()
            self.answer(200, body, [("Content-Type", "application/xml")])

        def list_page(self, contents, truncated, token):
            parts = ['<?xml version="1.0" encoding="UTF-8"?><ListBucketResult>']
            for key, modified, etag, size in contents:
                parts.append(f"<Contents><Key>{xml_text(key)}</Key><LastModified>{iso8601(modified)}</LastModified>"
                             f'<ETag>"{etag}"</ETag><Size>{size}</Size></Contents>')
            parts.append(f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>")
            if truncated:
                parts.append(f"<NextContinuationToken>{xml_text(token)}</NextContinuationToken>")
            parts.append("</ListBucketResult>")
            self.answer(200, "".join(parts).encode(), [("Content-Type", "application/xml")])

        def delete(self, bucket, body):
            if re.search(rb"[\x00-\x08\x0b\x0c\x0d\x0e-\x1f]", body):
                return self.error(400, "MalformedXML")
            for raw in re.findall(rb"<Key>(.*?)</Key>", body, re.S):
                with lock:
                    objects.pop(bucket + "/" + html.unescape(raw.decode()), None)
            self.answer(200, b'<?xml version="1.0" encoding="UTF-8"?><DeleteResult></DeleteResult>',
                        [("Content-Type", "application/xml")])

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        # A client opens dozens of connections at once; the default backlog of
        # five drops the rest's first SYN and costs each a second.
        request_queue_size = 256

        def handle_error(self, request, client_address):
            pass  # a client that gives up mid-answer is what the tests do

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
