"""A small HTTP server of files for the tests and the benchmarks: ranged
reads (Range: bytes=A-B), as a web server or object store answers them.

It listens on 127.0.0.1 only, on a port of the system's choosing; it answers
only the one who started it, whose URLs carry its token
(http://127.0.0.1:PORT/TOKEN/NAME), only with the Host it listens on, and
only with the files it was given (a name to bytes, or to the path of a file).
It counts the requests and the body bytes it sends."""

from __future__ import annotations

import os
import re
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Dict, Union

_RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class FileServer:
    def __init__(self, files: Dict[str, Union[bytes, str, os.PathLike]], delay: float = 0.0) -> None:
        self.files = files
        self.delay = delay
        self.token = secrets.token_urlsafe(16)
        self.sent = 0
        self.requests = 0
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.host = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, name="test file server", daemon=True)

    def url(self, name: str, token: str = "") -> str:
        return f"http://{self.host}/{token or self.token}/{name}"

    def __enter__(self) -> "FileServer":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.server.shutdown()
        self.server.server_close()

    def counted(self) -> int:
        """The body bytes sent since the last call."""
        with self.lock:
            sent, self.sent = self.sent, 0
        return sent

    def _handler(self) -> type:
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args: object) -> None:
                pass

            def do_HEAD(self) -> None:
                self.answer(body=False)

            def do_GET(self) -> None:
                self.answer(body=True)

            def refuse(self, status: int, why: str) -> None:
                text = why.encode()
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def answer(self, body: bool) -> None:
                with owner.lock:
                    owner.requests += 1
                if owner.delay:
                    time.sleep(owner.delay)
                if self.headers.get("Host") != owner.host:
                    return self.refuse(421, "not this host")
                token, _, name = self.path.lstrip("/").partition("/")
                if not secrets.compare_digest(token, owner.token):
                    return self.refuse(403, "no such token")
                if name not in owner.files:
                    return self.refuse(404, "no such file")
                data = owner.files[name]
                size = len(data) if isinstance(data, bytes) else os.path.getsize(data)
                start, stop, status = 0, size, 200
                asked = self.headers.get("Range")
                if asked:
                    found = _RANGE.match(asked)
                    if not found or int(found.group(1)) >= size:
                        return self.refuse(416, "no such range")
                    start = int(found.group(1))
                    stop = min(int(found.group(2)) + 1, size) if found.group(2) else size
                    status = 206
                self.send_response(status)
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Content-Length", str(stop - start))
                if status == 206:
                    self.send_header("Content-Range", f"bytes {start}-{stop - 1}/{size}")
                self.end_headers()
                if not body:
                    return None
                if isinstance(data, bytes):
                    piece = data[start:stop]
                else:
                    with open(data, "rb") as file:
                        file.seek(start)
                        piece = file.read(stop - start)
                with owner.lock:  # counted before the client can have it
                    owner.sent += len(piece)
                self.wfile.write(piece)
                return None

        return Handler
