#!/usr/bin/env python3
"""Hostile input, security and tunnel-flood checks of the talvane-quayhook program.

    python3 tools/load-fault/hostile.py --binary PATH   (default: build-load/apps/talvane_quayhook/talvane-quayhook)

Each check starts its own instance on a free loopback port with a recognisable --secret, an in-process
counting target and a fake `cloudflared` first on PATH, prints one PASS/FAIL line per check with its
figures, and the exit status is 1 when any check failed. Loopback only; it ends by itself in about a minute.
"""

from __future__ import annotations

import argparse
import hashlib
import hmac
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

from hostile_cases import build_cases  # noqa: E402
from hostile_harness import (  # noqa: E402
    DEFAULT_BINARY, TARGET_BODY, CountingTarget, FakeCloudflared, Program, Response, Tally, exchange,
    REASONS, list_webhooks, parse_response, process_gone, request, rss_kib, wait_until)

SECRET = "qh-hostile-SECRET-5b1f0c9e7d"
CASE_DEADLINE = 10.0


def alive_probe(program: Program, target: CountingTarget, n: int) -> str | None:
    """A normal webhook; None when it was answered with the target's answer and reached the target."""
    before = target.count()
    r = request(program.port, "POST", f"/alive-{n}", body=f"alive {n}".encode())
    if isinstance(r, str):
        return r
    if r.status != 200 or r.body != TARGET_BODY:
        return f"alive probe answered {r.status} {r.body[:60]!r}"
    if not target.wait_for(before + 1, 5):
        return "alive probe did not reach the target"
    return None


def count_matches(items, predicate) -> int:
    n = 0
    for item in items:
        try:
            if predicate(item):
                n += 1
        except (KeyError, TypeError, IndexError, ValueError):
            pass
    return n


# --------------------------------------------------------------------------------------------------
# 1. Bad input.


def check_bad_input(binary: Path, tally: Tally, table: list[str], programs: list[Program]):
    target = CountingTarget()
    fake = FakeCloudflared("quiet", "https://hostile-bad-input.trycloudflare.com")
    program = Program(binary, target.port, fake, SECRET)
    programs.append(program)
    try:
        if not program.wait_live():
            tally.report(False, "bad input", "the program did not come up: " + program.stderr()[-300:].decode(errors="replace"))
            return
        cases = build_cases()
        problems: list[str] = []
        answers: list[str] = []
        slowest = 0.0
        probes_ok = 0
        for i, case in enumerate(cases):
            started = time.monotonic()
            ex = exchange(program.port, case.payload, half_close=case.half_close, deadline=CASE_DEADLINE)
            elapsed = time.monotonic() - started
            slowest = max(slowest, elapsed)
            what = ""
            if ex.timed_out:
                what = f"no answer and no close within {CASE_DEADLINE:.0f} s"
            elif case.status is None:
                what = "closed, nothing written" if not ex.data else f"wrote {ex.data[:60]!r}"
                if ex.data:
                    problems.append(f"{case.name}: expected a close without a byte, got {ex.data[:60]!r}")
            else:
                r = parse_response(ex.data)
                if isinstance(r, str):
                    what = r
                    problems.append(f"{case.name}: {r}")
                else:
                    what = f"{r.status} {REASONS.get(r.status, b'Status').decode()}"
                    body_ok = case.body(r.body) if callable(case.body) else (case.body is None or r.body == case.body)
                    ctype = "text/plain" if case.status == 400 else "application/json"
                    if r.status != case.status or not body_ok or r.content_type != ctype:
                        problems.append(f"{case.name}: expected {case.status}, got {r.status} "
                                        f"{r.content_type} {r.body[:80]!r}")
            if ex.timed_out:
                problems.append(f"{case.name}: {what}")
            if not program.alive():
                problems.append(f"{case.name}: the program died (status {program.proc.returncode})")
                break
            probe = alive_probe(program, target, i)
            if probe:
                problems.append(f"{case.name}: then {probe}")
            else:
                probes_ok += 1
            answers.append(what)

        # What was stored and forwarded, against the predictions.
        records = list_webhooks(program.port)
        received = target.snapshot()
        stored_cases = [c for c in cases if c.stored]
        forwarded_cases = [c for c in cases if c.forwarded]
        if isinstance(records, str):
            problems.append(f"list: {records}")
            records = []
        else:
            for case, what in zip(cases, answers):
                kept = count_matches(records, case.stored) if case.stored else 0
                sent = count_matches(received, case.forwarded) if case.forwarded else 0
                if case.stored and kept != 1:
                    problems.append(f"{case.name}: {kept} matching records, expected 1")
                if case.forwarded and sent != 1:
                    problems.append(f"{case.name}: the target got {sent} matching requests, expected 1")
                outcome = what + ("; stored" if kept else "; no record") + \
                    ("; forwarded" if sent else "; not forwarded" if kept else "")
                table.append(f"| {case.name} | {case.rule} | {outcome} |")
            # Every probe and every case that must leave one is a record; nothing else is.
            if len(records) != probes_ok + len(stored_cases):
                problems.append(f"{len(records)} records, expected {probes_ok} probes + {len(stored_cases)} cases")
            if len(received) != probes_ok + len(forwarded_cases):
                problems.append(f"the target got {len(received)} requests, expected {probes_ok} probes + "
                                f"{len(forwarded_cases)} cases: "
                                + ", ".join(q.path[:30] for q in received if not q.path.startswith("/alive-")))
            if any(q.path.startswith("/c-pipe-2") or q.path.startswith("/c-smuggled") for q in received):
                problems.append("a second request of one connection reached the target on its own")
        errors = program.stderr().count(b"[FORWARD ERROR]")
        expected_errors = sum(1 for c in cases if c.status == 502)
        if errors != expected_errors:
            problems.append(f"{errors} [FORWARD ERROR] lines, expected {expected_errors}")
        tally.report(not problems, "bad input",
                     f"{len(cases)} cases, {len(records)} records ({len(stored_cases)} from cases), "
                     f"{len(received)} requests at the target, {errors} forward errors, slowest case "
                     f"{slowest:.2f} s, program alive: {program.alive()}"
                     + ("; " + "; ".join(problems) if problems else ""))
    finally:
        target.close()


# --------------------------------------------------------------------------------------------------
# 2. Security.


def check_security(binary: Path, tally: Tally, programs: list[Program]):
    target = CountingTarget()
    fake = FakeCloudflared("quiet", "https://hostile-security.trycloudflare.com")
    program = Program(binary, target.port, fake, SECRET)
    programs.append(program)
    port = program.port
    local = [("Host", f"127.0.0.1:{port}")]
    tunnel_host = "hostile-security.trycloudflare.com"
    try:
        if not program.wait_live():
            tally.report(False, "security", "the program did not come up")
            return
        problems: list[str] = []
        marker = f"REAL-PAYLOAD-{time.monotonic_ns()}"
        r = request(port, "POST", "/hooks/real", local, body=marker.encode())
        records = list_webhooks(port)
        if isinstance(r, str) or r.status != 200 or isinstance(records, str) or not records:
            tally.report(False, "security", f"the first webhook was not captured: {r} {records}")
            return
        real_id = records[0]["id"]

        def target_copies_of_real() -> int:
            return sum(1 for q in target.snapshot() if marker.encode() in q.body)

        # Controls: from the local developer the routes answer with captured data and replay.
        replay_body = json.dumps({"webhook_id": real_id}).encode()
        controls = {
            "page": request(port, "GET", "/", local),
            "list": request(port, "GET", "/api/webhooks", local),
            "list, same-origin Origin": request(port, "GET", "/api/webhooks",
                                               local + [("Origin", f"http://127.0.0.1:{port}")]),
        }
        for name, resp in controls.items():
            if isinstance(resp, str) or resp.status != 200 or marker.encode() not in resp.body:
                problems.append(f"control {name} did not show the record: {resp if isinstance(resp, str) else resp.status}")
        replay = request(port, "POST", "/api/replay", local + [("Content-Type", "application/json")], replay_body)
        if isinstance(replay, str) or replay.status != 200 or b'"success":true' not in replay.body \
                or not wait_until(lambda: target_copies_of_real() == 2, 5):
            problems.append(f"control replay did not re-send: {replay}")
        copies_before = target_copies_of_real()

        variants = [
            ("tunnel Host, X-Forwarded-For", [("Host", tunnel_host), ("X-Forwarded-For", "203.0.113.7"),
                                              ("Cf-Connecting-Ip", "203.0.113.7"), ("X-Forwarded-Proto", "https")]),
            ("tunnel Host with a port", [("Host", tunnel_host + ":443")]),
            ("tunnel Host, mixed-case name", [("hOsT", tunnel_host)]),
            ("Host twice, local first", local + [("host", tunnel_host)]),
            ("Host twice, tunnel first", [("HOST", tunnel_host), ("Host", f"LOCALHOST:{port}")]),
            ("DNS rebinding Host", [("Host", f"attacker.example:{port}")]),
            ("Host a loopback look-alike", [("Host", f"127.0.0.1.evil.example:{port}")]),
            ("Origin http://evil.example", local + [("Origin", "http://evil.example")]),
            ("Origin null", local + [("Origin", "null")]),
            ("Origin http://127.0.0.1.evil.example", local + [("Origin", "http://127.0.0.1.evil.example")]),
            ("Origin localhost, other port", [("Host", f"localhost:{port}"), ("Origin", f"http://localhost:{port + 1}")]),
            ("Origin same, then evil", local + [("Origin", f"http://127.0.0.1:{port}"), ("Origin", "http://evil.example")]),
            ("no Host, Origin evil", [("Origin", "http://evil.example")]),
        ]
        routes = [("GET", "/", b""), ("GET", "/api/webhooks", b""), ("POST", "/api/replay", replay_body)]
        served = 0
        for label, headers in variants:
            for method, path, body in routes:
                before = target.count()
                resp = request(port, method, path, headers, body)
                if isinstance(resp, str):
                    problems.append(f"{label} {method} {path}: {resp}")
                    continue
                if resp.status != 200 or resp.body != TARGET_BODY:
                    served += 1
                    problems.append(f"{label} {method} {path}: answered {resp.status} with "
                                    f"{len(resp.body)} bytes instead of the target's answer")
                if marker.encode() in resp.body or real_id.encode() in resp.body:
                    problems.append(f"{label} {method} {path}: the answer holds the stored webhook")
                if not target.wait_for(before + 1, 5) or not any(
                        q.method == method and q.path == path for q in target.snapshot()[before:]):
                    problems.append(f"{label} {method} {path}: not forwarded to the target")
        copies_after = target_copies_of_real()
        if copies_after != copies_before:
            problems.append(f"{copies_after - copies_before} replays of the stored webhook from outside")
        tally.report(not problems, "security: inspector routes from the tunnel and other sites",
                     f"{len(variants)} header variants x {len(routes)} routes, {served} served inspector data, "
                     f"replays from outside {copies_after - copies_before}, controls ok: "
                     f"{not any(p.startswith('control') for p in problems)}"
                     + ("; " + "; ".join(problems) if problems else ""))

        # Markup from a sender is shown as text.
        xss_path = "/x<script>alert(1)</script>"
        xss_body = b"<img src=x onerror=alert(2)>"
        request(port, "POST", xss_path, [("Host", tunnel_host)], xss_body)
        page = request(port, "GET", "/", local)
        markup_ok = not isinstance(page, str) and b"<script>alert(1)" not in page.body and b"<img src=x" not in page.body \
            and b"&lt;script>alert(1)" in page.body and b"&lt;img src=x" in page.body
        tally.report(markup_ok, "security: sender markup on the page",
                     "path <script> and body <img onerror> shown escaped" if markup_ok else
                     f"raw markup on the page: {page if isinstance(page, str) else 'found'}")

        # A sender's control bytes must not reach the developer's terminal. A path the client cannot put
        # in a URL (here, ESC and BEL) gives the forwarding error line, which names the path.
        injected = (b"POST /e\x1b]0;owned\x07\x1b[2J\x1b[31mred\xc2\x9b1A HTTP/1.1\r\nHost: " + tunnel_host.encode()
                    + b"\r\n\r\n")
        errors_before = program.stderr().count(b"[FORWARD ERROR]")
        inj = exchange(port, injected, half_close=False, deadline=CASE_DEADLINE)
        inj_resp = parse_response(inj.data)
        # The line is written before the answer; wait until our reader of its stderr has it too.
        wait_until(lambda: program.stderr().count(b"[FORWARD ERROR]") > errors_before, 5)
        console = program.stdout() + program.stderr()
        control_bytes = sorted({f"0x{b:02x}" for b in console if (b < 0x20 and b != 0x0A) or b == 0x7F}
                               | {f"U+{ord(c):04X}" for c in console.decode("utf-8", "replace") if 0x80 <= ord(c) <= 0x9F})
        tally.report(not control_bytes, "security: no sender control bytes on the console",
                     f"answer {inj_resp.status if isinstance(inj_resp, Response) else inj_resp}; control bytes "
                     f"on the console: {', '.join(control_bytes) or 'none'}"
                     + (f"; stderr line: {program.stderr().splitlines()[-1][:90]!r}" if control_bytes else ""))

        # The secret: a sender that sends it itself, with a valid GitHub signature.
        before = target.count()
        leak_body = f"leak {SECRET} end".encode()
        signature = "sha256=" + hmac.new(SECRET.encode(), leak_body, hashlib.sha256).hexdigest()
        request(port, "POST", "/hooks/leak", local + [("X-Leak", SECRET), ("X-Hub-Signature-256", signature)],
                leak_body)
        target.wait_for(before + 1, 5)
        records = list_webhooks(port)
        list_resp = request(port, "GET", "/api/webhooks", local)
        page = request(port, "GET", "/", local)
        secret_b = SECRET.encode()
        leak_records = [r for r in records if r.get("path") == "/hooks/leak"] if isinstance(records, list) else []
        leak_ok = (len(leak_records) == 1 and [SECRET] == [v for k, v in leak_records[0]["headers"] if k == "X-Leak"]
                   and leak_records[0]["verification"] and leak_records[0]["verification"]["is_valid"])
        other_records = [r for r in records if r.get("path") != "/hooks/leak"] if isinstance(records, list) else []
        in_list = list_resp.body.count(secret_b) if isinstance(list_resp, Response) else -1
        in_page = page.body.count(secret_b) if isinstance(page, Response) else -1
        in_others = sum(json.dumps(r).count(SECRET) for r in other_records)
        in_console = (program.stdout() + program.stderr()).count(secret_b)
        at_target = [q for q in target.snapshot() if secret_b in q.body or any(SECRET in v for _, v in q.headers)]
        target_ok = (len(at_target) == 1 and at_target[0].path == "/hooks/leak"
                     and [k for k, v in at_target[0].headers if SECRET in v] == ["X-Leak"]
                     and at_target[0].body.count(secret_b) == 1)
        start = fake.started() or {}
        in_child_args = sum(SECRET in a for a in start.get("argv", []))
        secret_ok = (leak_ok and in_list == 2 and in_page == 1 and in_others == 0 and in_console == 0
                     and target_ok and in_child_args == 0)
        tally.report(secret_ok, "security: the secret only where a sender put it",
                     f"list {in_list} (the sender's header and body), page {in_page} (body preview), other records "
                     f"{in_others}, console {in_console}, forwarded copies {len(at_target)} (the sender's own), "
                     f"cloudflared arguments {in_child_args}, signature valid {bool(leak_ok)}")

        # Not Ctrl+C but SIGINT to the program alone (a supervisor, kill -INT): the program never stops
        # its child, so cloudflared outlives it. Shown, not judged; the child is ended here by its id.
        child = start.get("pid")
        program.proc.send_signal(signal.SIGINT)
        try:
            status = program.proc.wait(15)
        except subprocess.TimeoutExpired:
            status = None
        orphan = child is not None and not wait_until(lambda: process_gone(child), 2)
        print(f"INFO SIGINT to the program alone: it ended with {status}; cloudflared "
              f"{'still runs (ended by this script)' if orphan else 'ended too'}", flush=True)
        if orphan:
            os.kill(child, signal.SIGKILL)
    finally:
        target.close()


# --------------------------------------------------------------------------------------------------
# 3. Tunnel flood.

FLOOD_SECONDS = 20.0


def check_flood(binary: Path, tally: Tally, programs: list[Program]):
    target = CountingTarget()
    url = "https://hostile-flood.trycloudflare.com"
    fake = FakeCloudflared("flood", url)
    program = Program(binary, target.port, fake, SECRET)
    programs.append(program)
    try:
        if not program.wait_live():
            tally.report(False, "tunnel flood", "the program did not come up")
            return
        url_printed = f"Public Webhook URL : {url}".encode() in program.stdout()
        start_info = wait_until(fake.started, 5) or {}
        child_pid = start_info.get("pid")
        problems: list[str] = []
        samples: list[tuple[float, int]] = []   # (child's time, bytes written)
        rss: list[int] = []
        served = failed = 0
        pace = threading.Event()
        begin = time.monotonic()
        n = 0
        while time.monotonic() - begin < FLOOD_SECONDS:
            probe = alive_probe(program, target, n)
            n += 1
            if probe:
                failed += 1
                if failed <= 3:
                    problems.append(f"webhook {n}: {probe}")
            else:
                served += 1
            value = rss_kib(program.proc.pid)
            if value is not None:
                rss.append(value)
            progress = fake.progress()
            if progress and (not samples or progress["t"] > samples[-1][0]):
                samples.append((progress["t"], progress["bytes"]))
            pace.wait(0.25)  # paces the measurements; nothing waits on it
        # Blocked: the child's longest single write, and how old its last note is (it notes every 0.1 s
        # while its writes go through).
        last = fake.progress() or {}
        longest_write = last.get("longest_write", float("inf"))
        last_note_age = time.monotonic() - last.get("t", 0.0)
        total_mib = (samples[-1][1] - samples[0][1]) / 2**20 if len(samples) > 1 else 0.0
        span = samples[-1][0] - samples[0][0] if len(samples) > 1 else 0.0
        # The slowest 2 s stretch of the flood.
        windows = []
        for i, (t0, b0) in enumerate(samples):
            for t1, b1 in samples[i + 1:]:
                if t1 - t0 >= 2.0:
                    windows.append((b1 - b0) / (t1 - t0) / 2**20)
                    break
        slowest_rate = min(windows, default=0.0)
        if not url_printed:
            problems.append("the tunnel URL was not printed")
        if b"INF flood" in program.stdout() or b"INF flood" in program.stderr():
            problems.append("the child's output was echoed on the console")
        if span < FLOOD_SECONDS * 0.8 or longest_write > 1.0 or last_note_age > 1.0:
            problems.append(f"the child was blocked (longest write {longest_write:.2f} s, "
                            f"last note {last_note_age:.2f} s old)")
        if slowest_rate < 1.0:
            problems.append(f"slowest 2 s of the flood {slowest_rate:.1f} MiB/s")
        rss_start, rss_end, rss_peak = (rss[0], rss[-1], max(rss)) if rss else (0, 0, 0)
        if not rss or rss_peak - rss_start > 16 * 1024 or rss_end - rss_start > 8 * 1024:
            problems.append("RSS grew")
        if failed or served < 20:
            problems.append(f"{served} webhooks served, {failed} failed")

        # Ctrl+C: SIGINT to the program's console group.
        status = program.interrupt()
        child_gone = child_pid is not None and wait_until(lambda: process_gone(child_pid), 10)
        if status != -2:
            problems.append(f"after SIGINT the program ended with {status}")
        if not child_gone:
            problems.append(f"cloudflared (pid {child_pid}) still runs after SIGINT")
        tally.report(not problems, "tunnel flood",
                     f"{span:.1f} s, child wrote {total_mib:.0f} MiB ({total_mib / span if span else 0:.0f} MiB/s, "
                     f"slowest 2 s {slowest_rate:.0f} MiB/s, longest write {longest_write * 1000:.0f} ms); RSS KiB start "
                     f"{rss_start} end {rss_end} peak {rss_peak}; {served} webhooks served, {failed} failed; "
                     f"URL printed {url_printed}; SIGINT exit {status}, child gone {bool(child_gone)}"
                     + ("; " + "; ".join(problems) if problems else ""))
    finally:
        target.close()


# --------------------------------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=Path, default=DEFAULT_BINARY, help="the talvane-quayhook program")
    parser.add_argument("--table", action="store_true", help="also print the bad-input cases as a Markdown table")
    parser.add_argument("--only", action="append", choices=["bad-input", "security", "flood"],
                        help="run only this check (repeatable; all by default)")
    args = parser.parse_args()
    if not args.binary.is_file():
        print(f"FAIL setup: no program at {args.binary}", flush=True)
        return 1
    chosen = set(args.only or ["bad-input", "security", "flood"])
    # A caller's SIGTERM still runs the clean-up below: no instance or fake cloudflared is left behind.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    tally = Tally()
    table: list[str] = []
    programs: list[Program] = []
    started = time.monotonic()
    try:
        if "bad-input" in chosen:
            check_bad_input(args.binary, tally, table, programs)
        if "security" in chosen:
            check_security(args.binary, tally, programs)
        if "flood" in chosen:
            check_flood(args.binary, tally, programs)
        # Over the whole run, the console never showed the secret.
        for p in programs:
            p.interrupt()
        shown = sum((p.stdout() + p.stderr()).count(SECRET.encode()) for p in programs)
        length_line = sum(bool(re.search(rb"Signature Secret +: Configured \(%d chars\)" % len(SECRET), p.stdout()))
                          for p in programs)
        tally.report(shown == 0 and length_line == len(programs), "secret never on the console",
                     f"{len(programs)} instances, secret shown {shown} times, length line in {length_line}")
    finally:
        for p in programs:
            p.kill()
    if args.table and table:
        print("| Case | Rule | Result |\n|---|---|---|")
        print("\n".join(table))
    print(f"{'FAIL' if tally.failures else 'PASS'} hostile: {len(tally.lines) - tally.failures} passed, "
          f"{tally.failures} failed, {time.monotonic() - started:.0f} s", flush=True)
    return 1 if tally.failures else 0


if __name__ == "__main__":
    sys.exit(main())
