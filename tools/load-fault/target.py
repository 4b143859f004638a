#!/usr/bin/env python3
"""A fast counting target for the load-and-fault run: an asyncio server speaking raw HTTP/1.1
(keep-alive when the client wants it) on one loopback port.

  /hook/<id>              answers with the status and body that lf_common.expected_answer gives for <id>
  /fault/silent/<id>      reads the request and never answers (the connection is held open)
  /fault/reset-head/<id>  sends part of a status line and headers, then resets (SO_LINGER 0)
  /fault/reset-body/<id>  sends a whole head declaring 1000 body bytes and 100 of them, then resets
  anything else           404 "unknown path"

Every request is journalled (appended at once, so the journal survives SIGKILL):
  "R <id>" when a whole request has been read, before anything is answered;
  "A <id>" once the answer has been handed to the kernel in full;
  "H <id>" for a silent request that is now being held;
  "M <id>" when the body does not carry '"id":"<id>"';
  "B <id> <hex body>" for ids that begin with "x-" (the fault scenarios look at the bytes).

It prints "listening 127.0.0.1:<port>" on standard output once it accepts connections.
"""

import argparse
import asyncio
import fcntl
import os
import socket
import struct
import sys
import termios

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lf_common import expected_answer  # noqa: E402

REASONS = {200: b"OK", 201: b"Created", 202: b"Accepted", 400: b"Bad Request", 404: b"Not Found",
           500: b"Internal Server Error"}
RESET_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: appli"
RESET_BODY = b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n" + b"y" * 100
MAX_HEAD = 64 * 1024


class Journal:
    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def write(self, line):
        os.write(self.fd, line)


class TargetProtocol(asyncio.Protocol):
    journal = None
    held = set()  # silent connections, kept referenced so they stay open

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = bytearray()
        self.closing = False

    def data_received(self, data):
        self.buffer += data
        while not self.closing:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_HEAD:
                    self.transport.abort()
                    self.closing = True
                return
            head = bytes(self.buffer[:end]).decode("latin-1")
            lines = head.split("\r\n")
            request_line = lines[0].split(" ")
            length = 0
            keep_alive = len(request_line) > 2 and request_line[2] == "HTTP/1.1"
            for line in lines[1:]:
                name, _, value = line.partition(":")
                name = name.strip().lower()
                if name == "content-length":
                    length = int(value.strip())
                elif name == "connection":
                    token = value.strip().lower()
                    keep_alive = token != "close" if keep_alive else token == "keep-alive"
            if len(self.buffer) < end + 4 + length:
                return
            body = bytes(self.buffer[end + 4:end + 4 + length])
            del self.buffer[:end + 4 + length]
            path = request_line[1] if len(request_line) > 1 else ""
            self.handle(path.split("?", 1)[0], body, keep_alive)

    def handle(self, path, body, keep_alive):
        journal = self.journal
        kind, _, wid = path.rpartition("/")
        wid_b = wid.encode()
        journal.write(b"R %s\n" % wid_b)
        if b'"id":"%s"' % wid_b not in body:
            journal.write(b"M %s\n" % wid_b)
        if wid.startswith("x-"):
            journal.write(b"B %s %s\n" % (wid_b, body.hex().encode()))

        if kind == "/hook":
            status, answer = expected_answer(wid)
        elif kind == "/fault/silent":
            journal.write(b"H %s\n" % wid_b)
            self.held.add(self)
            self.closing = True
            return
        elif kind in ("/fault/reset-head", "/fault/reset-body"):
            self.reset_after(RESET_HEAD if kind == "/fault/reset-head" else RESET_BODY)
            return
        else:
            status, answer = 404, b"unknown path"
        head = b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
            status, REASONS[status], len(answer))
        if not keep_alive:
            head += b"Connection: close\r\n"
        self.transport.write(head + b"\r\n" + answer)
        if self.transport.get_write_buffer_size() == 0:
            journal.write(b"A %s\n" % wid_b)
        if not keep_alive:
            self.closing = True
            self.transport.close()

    def reset_after(self, partial):
        """Sends `partial`, waits until the peer's kernel has acknowledged every byte (so the reset
        cannot overtake them), then closes with SO_LINGER 0: a reset, not a close."""
        self.closing = True
        sock = self.transport.get_extra_info("socket")
        self.transport.write(partial)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 5
        fd = sock.fileno()

        def unacknowledged():
            out = fcntl.ioctl(fd, termios.TIOCOUTQ, b"\0\0\0\0")
            return struct.unpack("i", out)[0]

        def check():
            if self.transport.is_closing():
                return
            if self.transport.get_write_buffer_size() or unacknowledged():
                if loop.time() < deadline:
                    loop.call_later(0.001, check)
                    return
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.transport.abort()

        check()

    def connection_lost(self, exc):
        self.held.discard(self)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--journal", required=True)
    args = parser.parse_args()
    TargetProtocol.journal = Journal(args.journal)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(TargetProtocol, "127.0.0.1", args.port, backlog=4096, reuse_address=True)
    print(f"listening 127.0.0.1:{args.port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
