#!/usr/bin/env python3
"""HTTPS package server for tests and the demo (Python standard library only).

Serves the files of --root at the package directory's path over TLS on 127.0.0.1, or misbehaves
in one of the ways a real server can (--mode). It stops itself after --lifetime seconds, so that
no test can leave it running.

  package_server.py --root DIR --cert PEM --key PEM [--port N | --port 0 --port-file FILE]
                    [--base-path PATH] [--mode MODE] [--lifetime SECONDS] [--request-log FILE]
                    [--sent-log FILE] [--drop-after BYTES] [--bytes-per-second N]

With --port 0 the system picks a free port; it is printed as "listening on PORT" and, when
--port-file is given, written to that file (atomically) once the server accepts connections.
--request-log appends one JSON line per request: {"method", "path", "headers": [[name, value]]}.
--sent-log appends one JSON line per file body sent, once it has been sent: {"path", "status",
"first", "sent"} (the body's first byte within the file, and how many bytes went out).
--drop-after closes the connection after that many bytes of a file's body, whatever the length
announced; --bytes-per-second sends files' bodies no faster than that.
"""

import argparse
import json
import os
import shutil
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

DEFAULT_BASE_PATH = "/remote-support/Corvane%E4%BE%BF%E6%90%BA%E6%9B%B4%E6%96%B0%E5%8C%85/21.8.3-serato/"
# Where the "redirect" mode sends the client: same server, another directory, answered with 200.
ELSEWHERE_PATH = "/mirror/21.8.3-serato/"

MODES = {
    "normal": "every file of the root at the package directory's path, 200",
    "404": "404 Not Found for everything",
    "500": "500 Internal Server Error for everything",
    "206": "206 Partial Content with the whole file as the range",
    "304": "304 Not Modified, no body",
    "redirect": "302 to the same file in another directory of this server, which answers 200",
    "redirect-http": "302 to the same location over plain http",
    "stall-headers": "reads the request and then sends nothing",
    "stall-body": "sends the headers and half of the body, then nothing",
    "trickle": "sends the headers, then one byte every half second",
    "slow": "sends the headers, then 256 bytes every quarter second (1 KB/s)",
    "empty": "200 with an empty body",
    "endless": "200 without a length, then data without end",
    "long-length": "200 announcing a length larger than the file, then the file",
    "range": "honours \"Range: bytes=N-\" with 206 and the rest of the file; 200 without it",
}

CHUNK = 64 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CorvaneTestServer/1.0"
    sys_version = ""

    def log_message(self, format, *args):  # quiet: tests read the request log instead
        pass

    def do_GET(self):
        self.server.record(self)
        mode = self.server.mode
        getattr(self, "mode_" + mode.replace("-", "_"))()

    # ---- helpers -------------------------------------------------------------------------

    def file_for(self, directory):
        """The file of the root that the request path names below `directory`, or None."""
        if not self.path.startswith(directory):
            return None
        name = unquote(self.path[len(directory):])
        if not name or "/" in name or name.startswith("."):
            return None
        path = os.path.join(self.server.root, name)
        return path if os.path.isfile(path) else None

    def plain(self, status, text=""):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def headers_for(self, status, length, extra=None):
        """Status line and headers of a body of `length` bytes (None: ended by closing)."""
        self.send_response(status)
        self.send_header("Content-Type", "application/gzip")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def send_file(self, path, status=200, extra=None, first=0):
        """The file from byte `first`, cut after --drop-after bytes, paced by --bytes-per-second."""
        self.headers_for(status, os.path.getsize(path) - first, extra)
        limit = self.server.drop_after
        rate = self.server.bytes_per_second
        piece = min(CHUNK, max(rate // 10, 1)) if rate else CHUNK
        sent = 0
        began = time.monotonic()
        try:
            with open(path, "rb") as f:
                f.seek(first)
                while limit is None or sent < limit:
                    data = f.read(piece if limit is None else min(piece, limit - sent))
                    if not data:
                        break
                    self.wfile.write(data)
                    sent += len(data)
                    if rate:
                        self.wfile.flush()
                        ahead = began + sent / rate - time.monotonic()
                        if ahead > 0:
                            time.sleep(ahead)
            if limit is not None and sent >= limit:
                self.wfile.flush()
                self.close_connection = True
        finally:
            self.server.record_sent(self.path, status, first, sent)

    def requested_file(self):
        path = self.file_for(self.server.base_path)
        if path is None:
            self.plain(404, "not found\n")
        return path

    def hold(self):
        """Keeps the connection open and silent until the server's lifetime ends."""
        time.sleep(self.server.lifetime + 1)

    # ---- modes ---------------------------------------------------------------------------

    def mode_normal(self):
        path = self.requested_file()
        if path:
            self.send_file(path)

    def mode_404(self):
        self.plain(404, "not found\n")

    def mode_500(self):
        self.plain(500, "internal error\n")

    def mode_206(self):
        path = self.requested_file()
        if path:
            size = os.path.getsize(path)
            self.send_file(path, 206, {"Content-Range": "bytes 0-%d/%d" % (max(size - 1, 0), size)})

    def mode_range(self):
        path = self.requested_file()
        if not path:
            return
        size = os.path.getsize(path)
        asked = self.headers.get("Range", "")
        first = None
        if asked.startswith("bytes=") and asked.endswith("-") and asked[6:-1].isdigit():
            first = int(asked[6:-1])
        if first is None or first >= size:
            self.send_file(path)
        else:
            self.send_file(path, 206, {"Content-Range": "bytes %d-%d/%d" % (first, size - 1, size)}, first)

    def mode_304(self):
        self.send_response(304)
        self.end_headers()

    def mode_redirect(self):
        if self.path.startswith(ELSEWHERE_PATH):
            path = self.file_for(ELSEWHERE_PATH)
            if path:
                self.send_file(path)
            else:
                self.plain(404, "not found\n")
            return
        if self.requested_file():
            self.redirect_to(ELSEWHERE_PATH + self.path[len(self.server.base_path):])

    def mode_redirect_http(self):
        if self.requested_file():
            self.redirect_to("http://127.0.0.1:%d%s" % (self.server.server_port, self.path))

    def redirect_to(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def mode_stall_headers(self):
        self.hold()

    def mode_stall_body(self):
        path = self.requested_file()
        if path:
            size = os.path.getsize(path)
            self.headers_for(200, size)
            with open(path, "rb") as f:
                self.wfile.write(f.read(size // 2))
            self.wfile.flush()
            self.hold()

    def send_slowly(self, piece, pause):
        """The requested file, `piece` bytes at a time with `pause` seconds after each."""
        path = self.requested_file()
        if path:
            self.headers_for(200, os.path.getsize(path))
            with open(path, "rb") as f:
                while True:
                    data = f.read(piece)
                    if not data:
                        break
                    self.wfile.write(data)
                    self.wfile.flush()
                    time.sleep(pause)

    def mode_trickle(self):
        self.send_slowly(1, 0.5)

    def mode_slow(self):
        self.send_slowly(256, 0.25)

    def mode_empty(self):
        if self.requested_file():
            self.headers_for(200, 0)

    def mode_endless(self):
        if self.requested_file():
            self.headers_for(200, None)
            block = b"\0" * CHUNK
            while True:
                self.wfile.write(block)

    def mode_long_length(self):
        path = self.requested_file()
        if path:
            size = os.path.getsize(path)
            self.headers_for(200, size + 1024 * 1024)
            with open(path, "rb") as f:
                shutil.copyfileobj(f, self.wfile, CHUNK)
            self.wfile.flush()
            self.hold()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, root, base_path, mode, lifetime, request_log, sent_log=None,
                 drop_after=None, bytes_per_second=0):
        super().__init__(address, Handler)
        self.root = root
        self.base_path = base_path
        self.mode = mode
        self.lifetime = lifetime
        self.request_log = request_log
        self.sent_log = sent_log
        self.drop_after = drop_after
        self.bytes_per_second = bytes_per_second
        self.log_lock = threading.Lock()

    def record(self, handler):
        if not self.request_log:
            return
        entry = {
            "method": handler.command,
            "path": handler.path,
            "headers": [[name, value] for name, value in handler.headers.items()],
        }
        with self.log_lock, open(self.request_log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def record_sent(self, path, status, first, sent):
        if not self.sent_log:
            return
        entry = {"path": path, "status": status, "first": first, "sent": sent}
        with self.log_lock, open(self.sent_log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def handle_error(self, request, client_address):
        # A client that hangs up (a cancelled or refused download) is the normal end of many
        # modes; anything else is still worth a line on stderr.
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="directory whose files are served")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks one")
    parser.add_argument("--port-file", help="file that receives the port once listening")
    parser.add_argument("--base-path", default=DEFAULT_BASE_PATH,
                        help="URL path of the served directory, ending in /")
    parser.add_argument("--mode", default="normal", choices=sorted(MODES), metavar="MODE",
                        help="; ".join("%s: %s" % item for item in MODES.items()))
    parser.add_argument("--lifetime", type=float, default=300.0,
                        help="seconds after which the server stops itself")
    parser.add_argument("--request-log", help="file that receives one JSON line per request")
    parser.add_argument("--sent-log", help="file that receives one JSON line per file body sent")
    parser.add_argument("--drop-after", type=int, help="bytes of a body after which to hang up")
    parser.add_argument("--bytes-per-second", type=int, default=0, help="pace of a file's body")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    server = Server(("127.0.0.1", args.port), os.path.abspath(args.root), args.base_path, args.mode,
                    args.lifetime, args.request_log, args.sent_log, args.drop_after,
                    args.bytes_per_second)
    # The handshake runs in each request's own thread, so a stalled client holds up no one.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    # Stalled handlers sleep in daemon threads; leaving through os._exit ends them with the
    # process instead of waiting for them.
    stopper = threading.Timer(args.lifetime, lambda: os._exit(0))
    stopper.daemon = True
    stopper.start()

    port = server.server_address[1]
    if args.port_file:
        partial = args.port_file + ".partial"
        with open(partial, "w", encoding="ascii") as f:
            f.write("%d\n" % port)
        os.replace(partial, args.port_file)
    print("listening on %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
