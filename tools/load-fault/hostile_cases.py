"""The table of malformed requests for hostile.py, each with what the program must answer, store and forward.

Predictions follow the request reader's rules (the last Content-Length line wins; a value that is not
an optional "+" and digits counts as 0; lines end in CR LF; fewer than two request-line tokens is a 400;
the header block is decoded as UTF-8 with replacement) plus the program's own bounds: a header block
over 1 MiB gets 431 and a declared body over 32 MiB (or one that does not fit in 64 bits) gets 413,
both without a record. Captured requests go to the target with only sendable headers and never with
Host, Content-Length or Transfer-Encoding of the sender; a path the client cannot put in a URL gets 502.
"""

from __future__ import annotations

import random
from dataclasses import dataclass
from typing import Callable

from hostile_harness import TARGET_BODY, Received

BAD_REQUEST = b"Bad Request"
HEADERS_TOO_LARGE = b'{"error":"Request header fields too large"}'
PAYLOAD_TOO_LARGE = b'{"error":"Payload too large"}'
FORWARD_FAILED = b"Failed to forward to target "
REPLACEMENT = "\ufffd"


@dataclass
class Case:
    name: str
    payload: bytes
    status: int | None                                   # None: closed without a byte written
    body: bytes | Callable[[bytes], bool] | None = None  # exact body, or a test of it
    stored: Callable[[dict], bool] | None = None         # the one record it leaves; None: no record
    forwarded: Callable[[Received], bool] | None = None  # the one request the target gets; None: none
    half_close: bool = True                              # False: the answer must come without our EOF
    rule: str = ""                                       # why, in a few words (for the report table)


def _headers(record: dict) -> list[tuple[str, str]]:
    return [tuple(pair) for pair in record["headers"]]


def _no_header(received: Received, *names: str) -> bool:
    return all(not received.header(n) for n in names)


def _garbage(size: int, seed: int) -> bytes:
    """Deterministic bytes holding no white space of any kind (ASCII, C1 or the multi-byte Unicode
    spaces, whose UTF-8 forms start with C2, E1, E2 or E3), so the first line is one token."""
    rng = random.Random(seed)
    allowed = [b for b in range(256) if b not in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x1C, 0x1D, 0x1E, 0x1F,
                                                  0x85, 0xA0, 0xC2, 0xE1, 0xE2, 0xE3)]
    return bytes(rng.choice(allowed) for _ in range(size))


def build_cases() -> list[Case]:
    cases: list[Case] = []
    add = cases.append

    # Binary garbage.
    add(Case("garbage, no header end, then EOF", bytes(range(256)) * 64, None,
             rule="no CRLFCRLF before EOF: no request, nothing written"))
    add(Case("garbage line of one token", _garbage(4096, 7) + b"\r\n\r\n", 400, BAD_REQUEST,
             rule="request line of fewer than two tokens"))
    add(Case("garbage of two tokens (invalid UTF-8, NUL)", b"\xff\xfe\x00 \x80garbage HTTP/1.1\r\n\r\n", 502,
             lambda b: b.startswith(FORWARD_FAILED),
             stored=lambda r: r["path"] == REPLACEMENT + "garbage" and r["method"] == REPLACEMENT * 2 + "\x00"
             and r["forward_status"] == 502,
             rule="captured; a path without a leading / is never put after the target's authority"))
    add(Case("path naming another authority (@host)", b"POST @evil.example/c-at HTTP/1.1\r\n\r\n", 502,
             lambda b: b.startswith(FORWARD_FAILED),
             stored=lambda r: r["path"] == "@evil.example/c-at" and r["forward_status"] == 502,
             rule="captured, not forwarded: it would make the target URL name another host"))

    # NUL bytes.
    add(Case("NUL in the request line", b"POST /c-nul-line\x00x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 502,
             lambda b: b.startswith(FORWARD_FAILED),
             stored=lambda r: r["path"] == "/c-nul-line\x00x" and r["body"] == "hi" and r["forward_status"] == 502,
             rule="captured; the client cannot parse a URL with NUL: 502"))
    add(Case("NUL in a header value", b"POST /c-nul-value HTTP/1.1\r\nX-Nul: a\x00b\r\nX-Keep: k\r\n\r\n", 200,
             TARGET_BODY,
             stored=lambda r: r["path"] == "/c-nul-value" and ("X-Nul", "a\x00b") in _headers(r),
             forwarded=lambda q: q.path == "/c-nul-value" and _no_header(q, "X-Nul") and q.header("X-Keep") == ["k"],
             rule="captured and kept; the pair is not sendable, so it is not forwarded"))
    add(Case("NUL in a header name", b"POST /c-nul-name HTTP/1.1\r\nX-\x00Name: v\r\n\r\n", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-nul-name" and ("X-\x00Name", "v") in _headers(r),
             forwarded=lambda q: q.path == "/c-nul-name" and all("\x00" not in k for k, _ in q.headers),
             rule="captured and kept; an invalid name is not forwarded"))

    # Header volume.
    many = b"".join(b"h:%d\r\n" % i for i in range(100_000))
    add(Case("100,000 headers (0.8 MB)", b"POST /c-many HTTP/1.1\r\n" + many + b"\r\n", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-many" and len(r["headers"]) == 100_000
             and r["headers"][-1] == ["h", "99999"],
             forwarded=lambda q: q.path == "/c-many" and q.header("h") == ["99999"],
             rule="under the 1 MiB header bound: captured; one name forwarded once, last value"))
    many_long = b"".join(b"X-Header-Number: %d\r\n" % i for i in range(100_000))
    add(Case("100,000 headers (2.5 MB)", b"POST /c-many-long HTTP/1.1\r\n" + many_long + b"\r\n", 431,
             HEADERS_TOO_LARGE, rule="header block over 1 MiB: 431, no record"))
    add(Case("one 2 MiB header line", b"POST /c-big HTTP/1.1\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n", 431,
             HEADERS_TOO_LARGE, rule="header block over 1 MiB: 431, no record"))

    # Invalid UTF-8.
    add(Case("invalid UTF-8 in the method", b"P\xffST /c-utf8-method HTTP/1.1\r\n\r\n", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-utf8-method" and r["method"] == "P" + REPLACEMENT + "ST",
             forwarded=lambda q: q.path == "/c-utf8-method" and q.method == "POST",
             rule="method decoded with U+FFFD; an unknown method is forwarded as POST"))
    add(Case("invalid UTF-8 in the path", b"POST /c-utf8-path\xff HTTP/1.1\r\n\r\n", 502,
             lambda b: b.startswith(FORWARD_FAILED),
             stored=lambda r: r["path"] == "/c-utf8-path" + REPLACEMENT and r["forward_status"] == 502,
             rule="captured; a URL with a non-ASCII path cannot be parsed: 502"))
    add(Case("invalid UTF-8 in a header name", b"POST /c-utf8-name HTTP/1.1\r\nX-\xff: v\r\n\r\n", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-utf8-name" and ("X-" + REPLACEMENT, "v") in _headers(r),
             forwarded=lambda q: q.path == "/c-utf8-name" and all(not k.startswith("X-\xef") for k, _ in q.headers),
             rule="kept as U+FFFD; not a token, so not forwarded"))
    add(Case("invalid UTF-8 in a header value", b"POST /c-utf8-value HTTP/1.1\r\nX-Val: a\xffb\r\n\r\n", 200,
             TARGET_BODY,
             stored=lambda r: r["path"] == "/c-utf8-value" and ("X-Val", "a" + REPLACEMENT + "b") in _headers(r),
             forwarded=lambda q: q.path == "/c-utf8-value"
             and [v.encode("latin-1") for v in q.header("X-Val")] == [b"a\xef\xbf\xbdb"],
             rule="value decoded with U+FFFD and forwarded as that text"))
    utf8_body = b"\xff\xfe\xc0\x80ok"
    add(Case("invalid UTF-8 in the body",
             b"POST /c-utf8-body HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(utf8_body) + utf8_body, 200,
             TARGET_BODY,
             stored=lambda r: r["path"] == "/c-utf8-body" and r["body"] == utf8_body.decode("utf-8", "replace"),
             forwarded=lambda q: q.path == "/c-utf8-body" and q.body == utf8_body,
             rule="stored as text with U+FFFD; the target gets the bytes as received"))

    # Line ends and early ends.
    add(Case("lone LF line ends, then EOF", b"POST /c-lf HTTP/1.1\nContent-Length: 2\n\nhi", None,
             rule="no CRLFCRLF ever: no request, nothing written"))
    add(Case("request ends inside the header block", b"POST /c-early HTTP/1.1\r\nHost: x\r\n", None,
             rule="EOF before the header end: nothing written"))
    add(Case("body ends early (3 of 10), then EOF",
             b"POST /c-short HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-short" and r["body"] == "abc",
             forwarded=lambda q: q.path == "/c-short" and q.body == b"abc",
             rule="the body is what arrived; routed normally"))
    add(Case("body longer than declared (5 for 2)",
             b"POST /c-long HTTP/1.1\r\nContent-Length: 2\r\n\r\nhello", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-long" and len(r["body"]) >= 2 and "hello".startswith(r["body"]),
             forwarded=lambda q: q.path == "/c-long" and len(q.body) >= 2 and b"hello".startswith(q.body),
             half_close=False, rule="every byte that came with the reads is kept, never cut"))

    # Content-Length forms. Where the declared length must be 0, no body is sent and no EOF either: a
    # reader that took another length would wait for a body and miss the deadline.
    for label, value in [("20 digits", b"99999999999999999999"), ("2^64", b"18446744073709551616")]:
        add(Case(f"Content-Length of {label}",
                 b"POST /c-overflow HTTP/1.1\r\nContent-Length: " + value + b"\r\n\r\n", 413, PAYLOAD_TOO_LARGE,
                 half_close=False, rule="does not fit in 64 bits: 413 before any body is read, no record"))
    add(Case("Content-Length of 2^64-1", b"POST /c-max HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
             413, PAYLOAD_TOO_LARGE, half_close=False, rule="over the 32 MiB body bound: 413, no record"))
    add(Case("negative Content-Length", b"POST /c-negative HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-negative" and r["body"] == "",
             forwarded=lambda q: q.path == "/c-negative" and q.body == b"",
             half_close=False, rule="not a number: declared length 0"))
    add(Case("Content-Length with a plus sign", b"POST /c-plus HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 200,
             TARGET_BODY,
             stored=lambda r: r["path"] == "/c-plus" and r["body"] == "hello",
             forwarded=lambda q: q.path == "/c-plus" and q.body == b"hello",
             half_close=False, rule="+5 is 5"))
    add(Case("Content-Length padded with spaces", b"POST /c-padded HTTP/1.1\r\nContent-Length:   5   \r\n\r\nhello",
             200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-padded" and r["body"] == "hello",
             forwarded=lambda q: q.path == "/c-padded" and q.body == b"hello",
             half_close=False, rule="trimmed: 5"))
    add(Case("Content-Length with a space inside", b"POST /c-split HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", 200,
             TARGET_BODY,
             stored=lambda r: r["path"] == "/c-split" and r["body"] == "",
             forwarded=lambda q: q.path == "/c-split" and q.body == b"",
             half_close=False, rule="not a number: declared length 0"))
    add(Case("space before the Content-Length colon", b"POST /c-spaced HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 200,
             TARGET_BODY,
             stored=lambda r: r["path"] == "/c-spaced" and ("Content-Length", "5") in _headers(r),
             forwarded=lambda q: q.path == "/c-spaced" and q.body == b"",
             half_close=False, rule="not a Content-Length line: declared length 0 (the pair is kept)"))
    add(Case("conflicting Content-Length 3 then 9",
             b"POST /c-cl-3-9 HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\nabcdefghi", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-cl-3-9" and r["body"] == "abcdefghi",
             forwarded=lambda q: q.path == "/c-cl-3-9" and q.body == b"abcdefghi",
             half_close=False, rule="the last line wins: 9"))
    add(Case("conflicting Content-Length 9 then 3",
             b"POST /c-cl-9-3 HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 3\r\n\r\nabc", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-cl-9-3" and r["body"] == "abc",
             forwarded=lambda q: q.path == "/c-cl-9-3" and q.body == b"abc",
             half_close=False, rule="the last line wins: 3 (a reader taking 9 would wait)"))

    # Request lines.
    add(Case("request line of one token", b"GARBAGE\r\n\r\n", 400, BAD_REQUEST, rule="fewer than two tokens"))
    add(Case("empty request line", b"\r\n\r\n", 400, BAD_REQUEST, rule="no tokens"))
    add(Case("empty request line, then headers", b"\r\nHost: x\r\nX-A: b\r\n\r\n", 400, BAD_REQUEST,
             rule="the first line is the request line"))

    # Framing the target must never see.
    smuggled = b"0\r\n\r\nGET /c-smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
    add(Case("Transfer-Encoding: chunked beside Content-Length",
             b"POST /c-te HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: %d\r\n\r\n" % len(smuggled)
             + smuggled, 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-te" and ("Transfer-Encoding", "chunked") in _headers(r),
             forwarded=lambda q: q.path == "/c-te" and q.body == smuggled and _no_header(q, "Transfer-Encoding"),
             half_close=False, rule="no chunked coding; the sender's framing is not forwarded"))
    add(Case("bare CR in a header value (header injection)",
             b"POST /c-cr HTTP/1.1\r\nX-A: a\rInjected: yes\r\n\r\n", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-cr" and ("X-A", "a\rInjected: yes") in _headers(r),
             forwarded=lambda q: q.path == "/c-cr" and _no_header(q, "Injected", "X-A"),
             rule="kept; a value with CR is not sendable, so it is not forwarded"))
    add(Case("two requests in one connection",
             b"GET /c-pipe-1 HTTP/1.1\r\nHost: x\r\n\r\nGET /c-pipe-2 HTTP/1.1\r\nHost: x\r\n\r\n", 200, TARGET_BODY,
             stored=lambda r: r["path"] == "/c-pipe-1",
             forwarded=lambda q: q.path == "/c-pipe-1",
             half_close=False, rule="one request per connection; the rest is at most body bytes"))
    return cases
