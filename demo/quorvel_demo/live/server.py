"""The live page's server: its own page, scripts and styles, and its data as
server-sent events; any other path is 404, and nothing but GET and HEAD is answered.
It runs in threads of its own: a browser that reads slowly, or not at all, holds one
of them, never the run.

Each page reads the board by a cursor of its own, a few times a second: what it
missed is sent at once when it reads again, and nothing waits for it in memory."""

import contextlib
import http.server
import json
import socket
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from urllib.parse import urlsplit

from ..errors import DemoError
from .board import Board

HERE = Path(__file__).parent / "page"
# The chart library, installed from npm by the build set-up (the Makefile).
CHART = Path(__file__).parents[3] / ".deps" / "uplot" / "node_modules" / "uplot" / "dist"
FILES = {
    "/": (HERE / "index.html", "text/html; charset=utf-8"),
    "/live.js": (HERE / "live.js", "text/javascript; charset=utf-8"),
    "/live.css": (HERE / "live.css", "text/css; charset=utf-8"),
    "/uPlot.iife.min.js": (CHART / "uPlot.iife.min.js", "text/javascript; charset=utf-8"),
    "/uPlot.min.css": (CHART / "uPlot.min.css", "text/css; charset=utf-8"),
}
EVENTS = "/events"
# How often a page's thread looks for news, and says it is there when there is none.
POLL_SECONDS = 0.2
KEEPALIVE_SECONDS = 15.0
# A browser that takes no bytes for this long is given up; it reconnects on its own.
SEND_TIMEOUT_SECONDS = 30.0
DEFAULT_HOST = "127.0.0.1"
# Pages open at once: each holds a thread, so that many more are turned away (503).
MOST_PAGES = 16


def parse_address(text: str) -> tuple[str, int]:
    """[HOST:]PORT; without a host, this machine only."""
    host, _, port = text.rpartition(":")
    host = host.strip("[]") or DEFAULT_HOST
    if not port.isdigit() or int(port) > 65535:
        raise ValueError(f"not [HOST:]PORT: {text!r}")
    return host, int(port)


def check_chart() -> None:
    missing = [path for path, _ in FILES.values() if not path.is_file()]
    if missing:
        raise DemoError(
            f"--serve: the live page's files are not there ({missing[0]}): make build "
            "installs its chart library"
        )


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True  # a page still open never keeps the demo from ending
    board: Board
    closing: threading.Event
    pages: threading.BoundedSemaphore

    def handle_error(self, request: object, client_address: object) -> None:
        # A browser drops connections it opened ahead, or leaves: not the run's concern.
        if not isinstance(sys.exception(), OSError):
            super().handle_error(request, client_address)  # type: ignore[arg-type]


class Handler(http.server.BaseHTTPRequestHandler):
    server: Server
    protocol_version = "HTTP/1.1"

    def do_GET(self) -> None:  # noqa: N802  (http.server's name)
        self.answer(body=True)

    def do_HEAD(self) -> None:  # noqa: N802
        self.answer(body=False)

    def answer(self, body: bool) -> None:
        path = urlsplit(self.path).path
        if path == EVENTS and body:
            self.send_events()
            return
        if path not in FILES:
            self.send_error(404)
            return
        file, kind = FILES[path]
        content = file.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(content)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if body:
            self.wfile.write(content)

    def send_events(self) -> None:
        if not self.server.pages.acquire(blocking=False):
            self.send_error(503, "too many pages open")
            return
        try:
            self.stream_events()
        finally:
            self.server.pages.release()

    def stream_events(self) -> None:
        self.connection.settimeout(SEND_TIMEOUT_SECONDS)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        with contextlib.suppress(OSError):  # the page went away
            for message in events(self.server.board, self.server.closing):
                self.wfile.write(message)
                self.wfile.flush()

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass  # the run's own lines stay readable


def events(board: Board, closing: threading.Event) -> Iterator[bytes]:
    """The page's messages: every point so far, then the new ones and the state as
    they change, until the server closes."""
    generation, index = -1, 0
    sent_state, quiet_since = "", time.monotonic()
    while True:
        generation, index, points = board.points_since(generation, index)
        state = json.dumps(board.state())
        message = b""
        if points:
            message += event("points", json.dumps(points))
        if state != sent_state:
            message += event("state", state)
            sent_state = state
        if not message and time.monotonic() - quiet_since >= KEEPALIVE_SECONDS:
            message = b": still here\n\n"
        if message:
            quiet_since = time.monotonic()
            yield message
        if closing.wait(POLL_SECONDS):
            return


def event(name: str, data: str) -> bytes:
    return f"event: {name}\ndata: {data}\n\n".encode()


@contextlib.contextmanager
def serving(address: tuple[str, int], board: Board) -> Iterator[str]:
    """The page served from a thread of its own while within; yields its URL."""
    check_chart()
    family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
    kind = type("Server", (Server,), {"address_family": family})
    try:
        server = kind(address, Handler)
    except OSError as error:
        raise DemoError(f"--serve {address[0]}:{address[1]}: {error.strerror or error}") from None
    server.board, server.closing = board, threading.Event()
    server.pages = threading.BoundedSemaphore(MOST_PAGES)
    thread = threading.Thread(target=server.serve_forever, name="live page", daemon=True)
    thread.start()
    try:
        yield page_url(server)
    finally:
        server.closing.set()
        server.shutdown()
        server.server_close()
        thread.join()


def page_url(server: Server) -> str:
    host, port = server.server_address[:2]
    shown = f"[{host}]" if ":" in str(host) else str(host)
    return f"http://{shown}:{port}/"
