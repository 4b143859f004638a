"""What the counting target, the senders and the scenarios agree on: the answer the target gives for
a webhook id, how a webhook is built and signed, and a small raw HTTP/1.1 client for one request per
connection (the program closes every connection after its one response)."""

import asyncio
import hashlib
import hmac
import json
import os
import socket
import time
import zlib

# The target answers each webhook id with one of these, chosen by the id, so a sender knows exactly
# what it must receive and a 5xx the target did not send stands out.
TARGET_STATUSES = (200, 201, 202, 400, 404, 500)

FORWARD_FAILURE = b"Failed to forward to target "


def expected_answer(webhook_id):
    """(status, body bytes) the counting target sends for `webhook_id`."""
    status = TARGET_STATUSES[zlib.crc32(webhook_id.encode()) % len(TARGET_STATUSES)]
    return status, b'{"echo":"%s","status":%d}' % (webhook_id.encode(), status)


def webhook_body(webhook_id, pad=48):
    return b'{"id":"%s","event":"payment.captured","amount":4999,"pad":"%s"}' % (webhook_id.encode(), b"x" * pad)


def signature_headers(secret, body, scheme):
    """One valid signature header: GitHub style or Stripe style."""
    key = secret.encode()
    if scheme == "github":
        return [("X-Hub-Signature-256", "sha256=" + hmac.new(key, body, hashlib.sha256).hexdigest())]
    stamp = str(int(time.time()))
    mac = hmac.new(key, stamp.encode() + b"." + body, hashlib.sha256).hexdigest()
    return [("Stripe-Signature", f"t={stamp},v1={mac}")]


def raw_request(method, path, port, body=b"", headers=(), host=True):
    lines = [f"{method} {path} HTTP/1.1"]
    if host:
        lines.append(f"Host: 127.0.0.1:{port}")
    lines += [f"{name}: {value}" for name, value in headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def webhook_request(port, webhook_id, secret=None, scheme="github", path_prefix="/hook/", pad=48):
    body = webhook_body(webhook_id, pad)
    headers = [("Content-Type", "application/json"), ("User-Agent", "lf-sender")]
    if secret is not None:
        headers += signature_headers(secret, body, scheme)
    return raw_request("POST", path_prefix + webhook_id, port, body, headers)


class Reply:
    __slots__ = ("status", "headers", "body", "error")

    def __init__(self, status=0, headers=None, body=b"", error=None):
        self.status, self.headers, self.body, self.error = status, headers or {}, body, error

    def __repr__(self):
        if self.error:
            return f"<error {self.error}>"
        return f"<{self.status} {self.body[:120]!r}>"


def parse_reply(raw):
    """A whole response as the program writes it (read to the peer's close)."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        return Reply(error=f"no complete head in {len(raw)} bytes: {raw[:80]!r}")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit():
        return Reply(error=f"bad status line {lines[0][:80]!r}")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
    declared = headers.get("content-length")
    if declared is None or int(declared) != len(body):
        return Reply(error=f"Content-Length {declared} but {len(body)} body bytes")
    return Reply(int(parts[1]), headers, body)


async def exchange(port, data, *, read=True, timeout=None):
    """Opens a connection to 127.0.0.1:`port`, sends `data`, reads to the peer's close."""
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        async def run():
            await loop.sock_connect(sock, ("127.0.0.1", port))
            await loop.sock_sendall(sock, data)
            if not read:
                return Reply()
            chunks = []
            while True:
                chunk = await loop.sock_recv(sock, 262144)
                if not chunk:
                    break
                chunks.append(chunk)
            return parse_reply(b"".join(chunks))

        if timeout is None:
            return await run()
        return await asyncio.wait_for(run(), timeout)
    except asyncio.TimeoutError:
        return Reply(error="timed out")
    except OSError as e:
        return Reply(error=f"{type(e).__name__}: {e}")
    finally:
        sock.close()


def classify(webhook_id, reply):
    """"T": exactly the target's answer; "F": the program's 502 forwarding failure; "X ...": anything else."""
    if reply.error:
        return "X " + reply.error
    status, body = expected_answer(webhook_id)
    if reply.status == status and reply.body == body:
        if reply.headers.get("content-type") != "application/json":
            return f"X content type {reply.headers.get('content-type')!r}"
        return "T"
    if reply.status == 502 and reply.body.startswith(FORWARD_FAILURE):
        return "F"
    return f"X {reply.status} {reply.body[:100]!r} (wanted {status})"


async def get_json(port, path, timeout=30):
    reply = await exchange(port, raw_request("GET", path, port), timeout=timeout)
    if reply.error or reply.status != 200:
        raise RuntimeError(f"GET {path}: {reply!r}")
    return json.loads(reply.body)


async def replay(port, whk_id, timeout=60):
    body = json.dumps({"webhook_id": whk_id}).encode()
    reply = await exchange(port, raw_request("POST", "/api/replay", port, body, [("Content-Type", "application/json")]),
                           timeout=timeout)
    if reply.error or reply.status != 200:
        return None, reply
    return json.loads(reply.body), reply


def free_port():
    """A loopback port that was free a moment ago (the program prints the port it was given, so it
    cannot be handed port 0)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_journal(path):
    """The target's journal: {"R": {id: receipts}, "A": {id: answers}, "H": {...}, "B": {id: last body}}."""
    out = {"R": {}, "A": {}, "H": {}, "B": {}, "M": {}}
    if not os.path.exists(path):
        return out
    with open(path, "rb") as f:
        for line in f:
            parts = line.rstrip(b"\n").split(b" ")
            kind, wid = parts[0].decode(), parts[1].decode()
            table = out.setdefault(kind, {})
            table[wid] = table.get(wid, 0) + 1
            if kind == "B":
                out["B"][wid] = bytes.fromhex(parts[2].decode()) if len(parts) > 2 else b""
    return out


def merge_counts(*tables):
    total = {}
    for table in tables:
        for key, n in table.items():
            total[key] = total.get(key, 0) + n
    return total


def percentile(values, q):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def poll_until(condition, deadline_s, what):
    """Checks `condition` until it holds or the deadline passes (a bounded poll of something
    observable; never a fixed wait). Returns the condition's last truthy value."""
    end = time.monotonic() + deadline_s
    delay = 0.001
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            raise TimeoutError(f"gave up after {deadline_s:.0f} s waiting for {what}")
        time.sleep(delay)  # back-off between checks of the condition, not a synchronisation
        delay = min(delay * 2, 0.05)


async def apoll_until(condition, deadline_s, what):
    end = time.monotonic() + deadline_s
    delay = 0.001
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            raise TimeoutError(f"gave up after {deadline_s:.0f} s waiting for {what}")
        await asyncio.sleep(delay)
        delay = min(delay * 2, 0.05)
