"""Processes and sockets for hostile.py: the program under test, a counting target, a fake cloudflared,
raw-socket exchanges and a strict reader of the program's fixed response form.

Everything stays on 127.0.0.1. Waits are bounded polls of something observable, never bare sleeps.
"""

from __future__ import annotations

import http.server
import json
import os
import re
import selectors
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEFAULT_BINARY = REPO / "build-load" / "apps" / "talvane_quayhook" / "talvane-quayhook"
LIVE_LINE = re.compile(rb"live at: http://127\.0\.0\.1:(\d+)")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout: float, interval: float = 0.02):
    """Polls `predicate` until it returns something truthy or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    pause = threading.Event()
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        pause.wait(interval)


# --------------------------------------------------------------------------------------------------
# The counting target: records every request it receives and answers 200 with a fixed body.

TARGET_BODY = b'{"target":"ok"}'


@dataclass
class Received:
    method: str
    path: str
    headers: list[tuple[str, str]]  # as sent; values decoded as latin-1 (so .encode("latin-1") gives the bytes)
    body: bytes

    def header(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


class CountingTarget:
    def __init__(self):
        self.requests: list[Received] = []
        self._cond = threading.Condition()
        target = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with target._cond:
                    target.requests.append(Received(self.command, self.path, list(self.headers.items()), body))
                    target._cond.notify_all()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(TARGET_BODY)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(TARGET_BODY)
                self.close_connection = True

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _any

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def count(self) -> int:
        with self._cond:
            return len(self.requests)

    def snapshot(self) -> list[Received]:
        with self._cond:
            return list(self.requests)

    def wait_for(self, n: int, timeout: float) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: len(self.requests) >= n, timeout)

    def close(self):
        self._server.shutdown()
        self._server.server_close()


# --------------------------------------------------------------------------------------------------
# The fake cloudflared: announces a quick-tunnel URL on stderr, then either waits quietly for a signal
# or floods both of its output streams, noting how much it has written in a side file.

FAKE_SCRIPT = r'''#!{python}
import json, os, signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
side = os.environ["HOSTILE_FAKE_SIDE"]
mode = os.environ.get("HOSTILE_FAKE_MODE", "quiet")
with open(side + ".start", "w") as f:
    json.dump({{"pid": os.getpid(), "argv": sys.argv[1:]}}, f)
os.write(2, b"2024-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...\n")
os.write(2, ("2024-01-01T00:00:00Z INF |  " + os.environ["HOSTILE_FAKE_URL"] + "  |\n").encode())
if mode == "quiet":
    while True:
        signal.pause()
line = b"2024-01-01T00:00:00Z INF flood " + b"x" * 100 + b"\n"
chunk = line * 600  # about 80 KiB
written = 0
longest = 0.0  # the longest single write: a full pipe nobody drains makes it grow without end
next_note = 0.0
while True:
    before = time.monotonic()
    written += os.write(2, chunk)
    written += os.write(1, chunk)
    now = time.monotonic()
    longest = max(longest, now - before)
    if now >= next_note:
        next_note = now + 0.1
        tmp = side + ".tmp"
        with open(tmp, "w") as f:
            json.dump({{"t": now, "bytes": written, "longest_write": longest}}, f)
        os.replace(tmp, side)
'''


class FakeCloudflared:
    def __init__(self, mode: str, url: str):
        self.dir = Path(tempfile.mkdtemp(prefix="hostile-cf-"))
        self.side = self.dir / "side.json"
        self.url = url
        self.mode = mode
        exe = self.dir / "cloudflared"
        exe.write_text(FAKE_SCRIPT.format(python=sys.executable))
        exe.chmod(exe.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def env(self) -> dict[str, str]:
        return {
            "PATH": f"{self.dir}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}",
            "HOSTILE_FAKE_SIDE": str(self.side),
            "HOSTILE_FAKE_MODE": self.mode,
            "HOSTILE_FAKE_URL": self.url,
        }

    def started(self) -> dict | None:
        try:
            return json.loads((self.side.parent / (self.side.name + ".start")).read_text())
        except (OSError, ValueError):
            return None

    def progress(self) -> dict | None:
        try:
            return json.loads(self.side.read_text())
        except (OSError, ValueError):
            return None


def process_state(pid: int) -> str | None:
    """The State letter of /proc/PID/status, or None when the process is gone."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("State:"):
                return line.split()[1]
    except OSError:
        return None
    return None


def process_gone(pid: int) -> bool:
    return process_state(pid) in (None, "Z", "X")


def rss_kib(pid: int) -> int | None:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


# --------------------------------------------------------------------------------------------------
# The program under test.


class Program:
    """One instance on a free port, its whole console output kept for later checks."""

    def __init__(self, binary: Path, target_port: int, fake: FakeCloudflared, secret: str | None):
        self.port = free_port()
        self.fake = fake
        args = [str(binary), "--target", str(target_port), "--port", str(self.port)]
        if secret is not None:
            args += ["--secret", secret]
        env = dict(os.environ)
        env.update(fake.env())
        env["QUAYHOOK_UPDATE_FEED"] = ""  # no update checks: loopback only
        env["NO_COLOR"] = "1"
        env.pop("CLICOLOR_FORCE", None)
        # A session of its own: SIGINT to the group is what Ctrl+C in its console would do.
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        self.out = bytearray()
        self.err = bytearray()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True)]
        for t in self._readers:
            t.start()

    def _pump(self, stream, sink: bytearray):
        while True:
            data = stream.read1(65536)
            if not data:
                return
            with self._lock:
                sink.extend(data)

    def stdout(self) -> bytes:
        with self._lock:
            return bytes(self.out)

    def stderr(self) -> bytes:
        with self._lock:
            return bytes(self.err)

    def wait_live(self, timeout: float = 30.0) -> bool:
        def live():
            if self.proc.poll() is not None:
                return "exited"
            return LIVE_LINE.search(self.stdout()) is not None
        return wait_until(live, timeout) is True

    def alive(self) -> bool:
        return self.proc.poll() is None

    def interrupt(self, timeout: float = 15.0) -> int | None:
        """Ctrl+C: SIGINT to the program's process group; its exit status, or None if it did not end."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._readers:
            t.join(5)
        return status

    def kill(self):
        """At the end of the run: the program, its cloudflared if still there, and the fake's files."""
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        start = self.fake.started()
        if start and not process_gone(start["pid"]):
            try:
                os.kill(start["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.fake.dir, ignore_errors=True)


# --------------------------------------------------------------------------------------------------
# Raw exchanges and the strict response reader.


@dataclass
class Exchange:
    sent: int = 0
    send_error: str | None = None
    data: bytes = b""
    closed: bool = False        # the program closed (EOF or reset) within the deadline
    reset: bool = False
    timed_out: bool = False


def exchange(port: int, payload: bytes, half_close: bool = True, deadline: float = 10.0,
             chunk: int = 65536) -> Exchange:
    """Sends `payload` while reading whatever comes back, optionally half-closes, and reads until the
    program closes the connection or `deadline` seconds have passed."""
    result = Exchange()
    sock = socket.create_connection(("127.0.0.1", port), timeout=deadline)
    sock.setblocking(False)
    sel = selectors.DefaultSelector()
    end = time.monotonic() + deadline
    view = memoryview(payload)
    sending = True
    received = bytearray()

    def finish_sending():
        nonlocal sending
        sending = False
        if half_close and result.send_error is None:
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    if not view:
        finish_sending()
    sel.register(sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if sending else 0))
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                result.timed_out = True
                break
            events = sel.select(left)
            done = False
            for _, mask in events:
                if mask & selectors.EVENT_READ:
                    try:
                        data = sock.recv(65536)
                    except ConnectionResetError:
                        result.reset = True
                        done = True
                        break
                    except BlockingIOError:
                        continue
                    if not data:
                        done = True
                        break
                    received.extend(data)
                if mask & selectors.EVENT_WRITE and sending:
                    try:
                        n = sock.send(view[result.sent:result.sent + chunk])
                        result.sent += n
                    except BlockingIOError:
                        pass
                    except (BrokenPipeError, ConnectionResetError) as e:
                        result.send_error = type(e).__name__
                        finish_sending()
                        sel.modify(sock, selectors.EVENT_READ)
                        continue
                    if result.sent >= len(view):
                        finish_sending()
                        sel.modify(sock, selectors.EVENT_READ)
            if done:
                result.closed = True
                break
    finally:
        sel.close()
        sock.close()
    result.data = bytes(received)
    return result


HEAD_FORM = re.compile(
    rb"HTTP/1\.1 (\d{3}) ([A-Za-z ]+)\r\nContent-Type: ([^\r\n]+)\r\nContent-Length: (\d+)\r\n"
    rb"Access-Control-Allow-Origin: \*\r\nConnection: close\r\n\r\n")
REASONS = {200: b"OK", 201: b"Created", 204: b"No Content", 400: b"Bad Request", 404: b"Not Found",
           500: b"Internal Server Error", 502: b"Bad Gateway"}


@dataclass
class Response:
    status: int
    content_type: str
    body: bytes


def parse_response(data: bytes) -> Response | str:
    """The one response of a connection in the program's fixed form, or a text saying what is wrong."""
    m = HEAD_FORM.match(data)
    if not m:
        return f"not the fixed response form: {data[:80]!r}"
    status = int(m.group(1))
    if m.group(2) != REASONS.get(status, b"Status"):
        return f"reason {m.group(2)!r} for status {status}"
    body = data[m.end():]
    if int(m.group(4)) != len(body):
        return f"Content-Length {int(m.group(4))} but {len(body)} body bytes"
    return Response(status, m.group(3).decode("latin-1"), body)


def request(port: int, method: str, path: str, headers: list[tuple[str, str]] | None = None,
            body: bytes = b"", deadline: float = 15.0) -> Response | str:
    """One well-formed request; the parsed answer or a text saying what went wrong."""
    lines = [f"{method} {path} HTTP/1.1"]
    hs = list(headers) if headers is not None else [("Host", f"127.0.0.1:{port}")]
    if body and not any(k.lower() == "content-length" for k, _ in hs):
        hs.append(("Content-Length", str(len(body))))
    lines += [f"{k}: {v}" for k, v in hs]
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body
    ex = exchange(port, raw, half_close=False, deadline=deadline)
    if ex.timed_out:
        return f"no complete answer within {deadline:.0f} s ({len(ex.data)} bytes)"
    return parse_response(ex.data)


def list_webhooks(port: int) -> list[dict] | str:
    r = request(port, "GET", "/api/webhooks")
    if isinstance(r, str):
        return r
    if r.status != 200:
        return f"list answered {r.status}"
    try:
        return json.loads(r.body)
    except ValueError as e:
        return f"list is not JSON: {e}"


@dataclass
class Tally:
    failures: int = 0
    lines: list[str] = field(default_factory=list)

    def report(self, ok: bool, name: str, figures: str):
        line = f"{'PASS' if ok else 'FAIL'} {name}: {figures}"
        print(line, flush=True)
        self.lines.append(line)
        if not ok:
            self.failures += 1
