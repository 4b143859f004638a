#!/usr/bin/env python3
"""Load and fault scenarios against the real program on loopback. Each scenario starts its own
program instance (fake cloudflared on PATH, update checks off) and its own counting target
(target.py), prints one line "PASS <name>: <figures>" or "FAIL <name>: <figures>" (the faults found
follow, indented), and stops what it started. The exit status is 1 when any scenario failed.

  load            100,000 signed webhooks from 256 concurrent senders while pages, lists and replays run
  target-restart  the target is killed while senders run, then restarted on the same port
  silent          a target that never answers: 502 after the 30-second limit, other webhooks flowing
  reset           a target that resets in the middle of its head or of its body
  disconnect      senders that leave mid-head, mid-body, or right after sending without reading
  idle            5,000 idle connections held open while normal traffic is served
  nofile          the open-files limit lowered to 64 and exceeded by idle connections
"""

import argparse
import asyncio
import collections
import itertools
import json
import os
import random
import resource
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, HERE)
from lf_common import (FORWARD_FAILURE, apoll_until, classify, exchange, expected_answer, get_json,  # noqa: E402
                       percentile, raw_request, read_journal, replay, webhook_body, webhook_request)
from lf_processes import Program, Target, cpu_seconds, finish_senders, open_fds, start_senders  # noqa: E402

SECRET = "whsec_load_fault_\u00e9t\u00e9"  # non-ASCII on purpose: the key is the secret's UTF-8 bytes
STORE_CAPACITY = 200
FORWARD_TIMEOUT_S = 30


class Problems(list):
    def check(self, condition, message):
        if not condition:
            self.append(message)
        return condition


def summarise(outcomes):
    """Counts of the outcome codes, with a few examples of each "X" kind."""
    counts = collections.Counter(code if code in ("T", "F") else "X" for code in outcomes.values())
    examples = [f"{wid}: {code}" for wid, code in outcomes.items() if code not in ("T", "F")][:5]
    return counts, examples


async def traffic(port, prefix, *, count=None, stop=None, concurrency=8, secret=None, timeout=60):
    """In-process webhooks <prefix>-<n> until `count` are sent or `stop` is set; the outcome code and
    latency (ms) of each."""
    outcomes, latencies = {}, []
    numbers = itertools.count()

    async def worker():
        while not (stop and stop.is_set()):
            n = next(numbers)
            if count is not None and n >= count:
                return
            wid = f"{prefix}-{n:06d}"
            t0 = time.monotonic()
            reply = await exchange(port, webhook_request(port, wid, secret, "github" if n % 2 else "stripe"),
                                   timeout=timeout)
            latencies.append((time.monotonic() - t0) * 1000)
            outcomes[wid] = classify(wid, reply)

    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return outcomes, latencies


def record_id(record):
    """Our webhook id, from the path the record was captured on."""
    return record["path"].rpartition("/")[2]


def check_record(problems, record, target_port, signed=False):
    """A stored webhook of the counting target's /hook/ path holds what was sent and what came back."""
    wid = record_id(record)
    status, _ = expected_answer(wid)
    problems.check(record["method"] == "POST" and record["forward_status"] == status,
                   f"record {record['id']} of {wid}: {record['method']} forward_status {record['forward_status']}")
    problems.check(record["target_url"] == f"http://127.0.0.1:{target_port}/hook/{wid}",
                   f"record {record['id']}: target_url {record['target_url']}")
    problems.check(record["body"] == webhook_body(wid).decode(), f"record {record['id']}: body {record['body'][:80]!r}")
    if signed:
        names = {name.lower() for name, _ in record["headers"]}
        provider = "GitHub" if "x-hub-signature-256" in names else "Stripe" if "stripe-signature" in names else None
        v = record["verification"] or {}
        problems.check(provider is not None and v.get("is_valid") is True and v.get("provider") == provider,
                       f"record {record['id']} of {wid}: verification {v}")


# --------------------------------------------------------------------------------------------------
async def scenario_load(ctx):
    problems = Problems()
    total, concurrency = ctx.webhooks, 256
    target = Target(ctx.workdir, "load")
    journal = target.start()
    program = Program(ctx.binary, ctx.workdir, "load", target.port, secret=SECRET)
    loop = asyncio.get_running_loop()
    try:
        program.start()
        port = program.port
        rss_start = program.rss()
        senders = start_senders(port, "L", total, ctx.sender_processes, concurrency, secret=SECRET)
        t0 = time.monotonic()
        finished = loop.run_in_executor(None, finish_senders, senders)
        stop = asyncio.Event()
        asyncio.ensure_future(finished).add_done_callback(lambda _: stop.set())
        stats = collections.Counter()
        replayed = collections.Counter()  # our id -> successful replays
        rss = []  # (seconds since start, MiB)

        async def pages():
            while not stop.is_set():
                reply = await exchange(port, raw_request("GET", "/", port), timeout=60)
                stats["pages"] += 1
                if not problems.check(not reply.error and reply.status == 200
                                      and reply.headers.get("content-type") == "text/html; charset=utf-8"
                                      and b"LIVE INSPECTOR" in reply.body, f"page: {reply!r}"):
                    return

        async def lists():
            while not stop.is_set():
                records = await get_json(port, "/api/webhooks", timeout=60)
                stats["lists"] += 1
                rss.append((time.monotonic() - t0, program.rss()))
                problems.check(len(records) <= STORE_CAPACITY, f"list of {len(records)} records")
                for record in records[:20]:
                    check_record(problems, record, target.port, signed=True)
                if len(problems) > 20:
                    return

        async def replays(seed):
            rng = random.Random(seed)
            while not stop.is_set():
                # The store turns over within a second under this load: pick among the newest.
                records = (await get_json(port, "/api/webhooks", timeout=60))[:10]
                if not records:
                    continue  # nothing stored yet; ask again
                record = rng.choice(records)
                wid = record_id(record)
                result, reply = await replay(port, record["id"])
                stats["replays"] += 1
                if result is None:
                    problems.append(f"replay of {record['id']}: {reply!r}")
                    return
                if result == {"success": False, "status_code": 404, "latency_ms": 0,
                              "response_body": "Webhook ID not found in buffer"}:
                    # Evicted by newer captures in the meantime: then a fresh list no longer holds it.
                    stats["replays_evicted"] += 1
                    listed = await get_json(port, "/api/webhooks", timeout=60)
                    problems.check(all(r["id"] != record["id"] for r in listed),
                                   f"replay of {record['id']} found nothing while the list still holds it")
                    continue
                echoed = json.loads(result["response_body"]).get("echo") if result["success"] else None
                status, body = expected_answer(echoed or wid)
                if echoed is not None:
                    replayed[echoed] += 1
                    if echoed != wid:
                        stats["replay_id_collisions"] += 1
                problems.check(result["success"] is True and result["status_code"] == status
                               and result["response_body"] == body.decode(),
                               f"replay of {record['id']} ({wid}): {result}")

        inspectors = [pages(), lists(), replays(1), replays(2)]
        await asyncio.gather(*inspectors)
        report = await finished
        elapsed = report["elapsed"]
        rss_after_load = program.rss()

        counts, examples = summarise(report["outcomes"])
        problems.check(counts["T"] == total, f"senders: {dict(counts)} of {total}; e.g. {examples}")
        # Every answer was compared whole with the target's; the 5xx among them were all the target's.
        target_5xx = sum(1 for wid, code in report["outcomes"].items() if code == "T" and expected_answer(wid)[0] >= 500)

        receipts = read_journal(journal)
        expected = {f"L-{n:06d}": 1 for n in range(total)}
        for wid, n in replayed.items():
            expected[wid] = expected.get(wid, 0) + n
        wrong = {wid: (receipts["R"].get(wid, 0), n) for wid, n in expected.items() if receipts["R"].get(wid, 0) != n}
        extra = set(receipts["R"]) - set(expected)
        problems.check(not wrong and not extra,
                       f"target receipts: {len(wrong)} ids received a wrong number of times "
                       f"(id: (received, expected)) e.g. {list(wrong.items())[:5]}; {len(extra)} unknown ids")
        problems.check(not receipts["M"], f"{len(receipts['M'])} forwarded bodies did not carry their id")
        forward_errors = program.err().count("[FORWARD ERROR]")
        problems.check(forward_errors == 0, f"{forward_errors} [FORWARD ERROR] lines")

        records = await get_json(port, "/api/webhooks")
        problems.check(len(records) == STORE_CAPACITY, f"after the load the list holds {len(records)} records")

        tail = [f"T-{n:03d}" for n in range(STORE_CAPACITY)]
        for n, wid in enumerate(tail):
            reply = await exchange(port, webhook_request(port, wid, SECRET, "github" if n % 2 else "stripe"), timeout=60)
            problems.check(classify(wid, reply) == "T", f"tail webhook {wid}: {reply!r}")
        records = await get_json(port, "/api/webhooks")
        listed = [record_id(r) for r in records]
        problems.check(listed == tail[::-1], f"after 200 more one by one the list is not exactly them newest first: "
                                             f"{listed[:3]}...{listed[-3:]} ({len(listed)})")
        for record in records:
            check_record(problems, record, target.port, signed=True)

        peak, end_rss = program.peak_rss(), program.rss()
        # Bounded: once the store is full, more traffic must not grow the process. Compare the
        # second half of the run with the first.
        half = [m for t, m in rss if t >= elapsed / 2]
        first = [m for t, m in rss if t < elapsed / 2]
        growth = (max(half) - max(first)) if half and first else 0.0
        problems.check(peak < 512, f"peak RSS {peak:.0f} MiB")
        problems.check(growth < 32, f"RSS grew {growth:.0f} MiB from the first to the second half of the run")
        lat = report["latencies_ms"]
        figures = (f"{total} webhooks from {concurrency} senders in {elapsed:.1f} s = {total / elapsed:.0f} req/s "
                   f"(latency p50 {percentile(lat, 0.5):.1f} ms, p99 {percentile(lat, 0.99):.1f} ms, "
                   f"max {max(lat):.0f} ms), every answer the target's own ({target_5xx} of them its 500s, no other 5xx); alongside {stats['pages']} pages, {stats['lists']} lists, "
                   f"{stats['replays']} replays ({sum(replayed.values())} delivered, {stats['replays_evicted']} found evicted"
                   f"{', %d id collisions' % stats['replay_id_collisions'] if stats['replay_id_collisions'] else ''}); "
                   f"RSS {rss_start:.0f} MiB at start, peak (VmHWM) {peak:.0f} MiB, {rss_after_load:.0f} MiB after "
                   f"the load, {end_rss:.0f} MiB at the end; second-half growth {growth:+.1f} MiB")
        return problems, figures
    finally:
        problems += program.stop()
        target.stop()


# --------------------------------------------------------------------------------------------------
async def scenario_target_restart(ctx):
    problems = Problems()
    total = ctx.restart_webhooks
    target = Target(ctx.workdir, "restart")
    first_journal = target.start(".1")
    program = Program(ctx.binary, ctx.workdir, "restart", target.port)
    try:
        program.start()
        senders = start_senders(program.port, "K", total, 2, 64, times=True)

        def answered(path, least):
            with open(path, "rb") as f:
                return f.read().count(b"\nA ") >= least

        await apoll_until(lambda: answered(first_journal, 1500), 120, "1,500 answers before the kill")
        t_kill = time.monotonic()
        target.kill()
        await apoll_until(lambda: program.err().count("[FORWARD ERROR]") >= 20, 60, "forwarding failures after the kill")
        second_journal = target.start(".2")
        t_ready = time.monotonic()
        report = await asyncio.get_running_loop().run_in_executor(None, finish_senders, senders)
        outcomes = report["outcomes"]

        counts, examples = summarise(outcomes)
        problems.check(counts["X"] == 0, f"answers other than the target's or a 502 \"Failed to forward\": {examples}")
        problems.check(counts["F"] > 0, "no sender saw the outage")
        after = [wid for wid, t in report["started"].items() if t >= t_ready]
        late_failures = [wid for wid in after if outcomes[wid] != "T"]
        problems.check(len(after) >= 1000, f"only {len(after)} webhooks were sent after the restart")
        problems.check(not late_failures, f"{len(late_failures)} of {len(after)} webhooks sent after the target was "
                                          f"back failed, e.g. {[(w, outcomes[w]) for w in late_failures[:3]]}")
        first, second = read_journal(first_journal), read_journal(second_journal)
        receipts = collections.Counter(first["R"]) + collections.Counter(second["R"])
        answered_ids = set(first["A"]) | set(second["A"])
        lost = [wid for wid in answered_ids if outcomes.get(wid) != "T"]
        problems.check(not lost, f"{len(lost)} webhooks the target answered did not reach their sender, "
                                 f"e.g. {[(w, outcomes.get(w)) for w in lost[:3]]}")
        twice = [wid for wid, n in receipts.items() if n > 1]
        problems.check(not twice, f"{len(twice)} webhooks reached the target more than once, e.g. {twice[:3]}")
        unseen = [wid for wid, code in outcomes.items() if code == "T" and wid not in receipts]
        problems.check(not unseen, f"{len(unseen)} target answers for webhooks the target never received")
        forward_errors = program.err().count("[FORWARD ERROR]")
        problems.check(forward_errors == counts["F"], f"{forward_errors} [FORWARD ERROR] lines for {counts['F']} 502s")
        problems.check(program.alive(), "the program ended")
        records = await get_json(program.port, "/api/webhooks")
        problems.check(len(records) == STORE_CAPACITY and all(r["forward_status"] == expected_answer(record_id(r))[0]
                                                              for r in records[:50]),
                       "the newest records do not hold the target's statuses")
        figures = (f"{total} webhooks from 64 senders; target killed after {len(first['A'])} answers, back after "
                   f"{t_ready - t_kill:.2f} s; {counts['F']} got 502 \"Failed to forward\", {counts['T']} the target's "
                   f"answer, all {len(after)} sent after the restart answered by it; "
                   f"{len(answered_ids)} target answers all delivered")
        return problems, figures
    finally:
        problems += program.stop()
        target.stop()


# --------------------------------------------------------------------------------------------------
async def scenario_silent(ctx):
    problems = Problems()
    target = Target(ctx.workdir, "silent")
    journal = target.start()
    program = Program(ctx.binary, ctx.workdir, "silent", target.port)
    try:
        program.start()
        port = program.port
        stop = asyncio.Event()
        background = asyncio.ensure_future(traffic(port, "S", stop=stop, concurrency=8))
        wid = "x-silent-1"
        t0 = time.monotonic()
        reply = await exchange(port, raw_request("POST", f"/fault/silent/{wid}", port, webhook_body(wid)),
                               timeout=FORWARD_TIMEOUT_S + 30)
        waited = time.monotonic() - t0
        stop.set()
        outcomes, latencies = await background

        url = f"http://127.0.0.1:{target.port}/fault/silent/{wid}"
        problems.check(reply.status == 502 and reply.body.startswith(FORWARD_FAILURE + url.encode() + b": "),
                       f"silent target: {reply!r}")
        problems.check(FORWARD_TIMEOUT_S <= waited <= FORWARD_TIMEOUT_S + 3, f"502 after {waited:.2f} s")
        problems.check(read_journal(journal)["H"].get(wid) == 1, "the silent request never reached the target")
        counts, examples = summarise(outcomes)
        problems.check(counts["T"] == len(outcomes) and counts["T"] > 100,
                       f"meanwhile: {dict(counts)}, e.g. {examples}")
        records = [r for r in await get_json(port, "/api/webhooks") if r["path"].endswith(wid)]
        problems.check(len(records) == 1 and records[0]["forward_status"] == 502
                       and FORWARD_TIMEOUT_S * 1000 <= records[0]["latency_ms"] <= (FORWARD_TIMEOUT_S + 3) * 1000,
                       f"record of the silent webhook: {[(r['forward_status'], r['latency_ms']) for r in records]}")
        lines = [l for l in program.err().splitlines() if l.startswith("[FORWARD ERROR]")]
        problems.check(len(lines) == 1 and url in lines[0], f"forwarding error lines: {lines}")
        figures = (f"502 after {waited:.2f} s (record latency {records[0]['latency_ms'] if records else '?'} ms); "
                   f"meanwhile {counts['T']} other webhooks answered by the target "
                   f"(p50 {percentile(latencies, 0.5):.1f} ms, p99 {percentile(latencies, 0.99):.1f} ms); "
                   f"console: {lines[0][len('[FORWARD ERROR] '):] if lines else '-'}")
        return problems, figures
    finally:
        problems += program.stop()
        target.stop()


# --------------------------------------------------------------------------------------------------
async def scenario_reset(ctx):
    """Reset in the head: nothing usable arrived, so 502. Reset in the body: the target did answer,
    so its status with an empty body (the body could not be read), as for any unreadable body."""
    problems = Problems()
    rounds = 25
    target = Target(ctx.workdir, "reset")
    journal = target.start()
    program = Program(ctx.binary, ctx.workdir, "reset", target.port)
    try:
        program.start()
        port = program.port

        async def fault(kind, n):
            wid = f"x-{kind}-{n:03d}"
            reply = await exchange(port, raw_request("POST", f"/fault/{kind}/{wid}", port, webhook_body(wid)),
                                   timeout=60)
            return wid, reply

        results = await asyncio.gather(*(fault(kind, n) for n in range(rounds) for kind in ("reset-head", "reset-body")),
                                       traffic(port, "N", count=4 * rounds, concurrency=4))
        outcomes, _ = results[-1]
        got = collections.Counter()
        for wid, reply in results[:-1]:
            if "reset-head" in wid:
                url = f"http://127.0.0.1:{target.port}/fault/reset-head/{wid}"
                ok = reply.status == 502 and reply.body.startswith(FORWARD_FAILURE + url.encode())
                problems.check(ok, f"{wid}: {reply!r}")
            else:
                ok = reply.status == 201 and reply.body == b""
                problems.check(ok, f"{wid}: {reply!r} (wanted 201 with an empty body)")
            got[(wid.split("-0")[0], ok)] += 1
        counts, examples = summarise(outcomes)
        problems.check(counts["T"] == len(outcomes), f"webhooks alongside: {dict(counts)}, e.g. {examples}")
        after = await exchange(port, webhook_request(port, "N-after"), timeout=60)
        problems.check(classify("N-after", after) == "T", f"after the resets: {after!r}")
        receipts = read_journal(journal)["R"]
        problems.check(all(receipts.get(wid) == 1 for wid, _ in results[:-1]), "a reset request was not sent exactly once")
        records = {record_id(r): r["forward_status"] for r in await get_json(port, "/api/webhooks")}
        problems.check(all(records.get(f"x-reset-head-{n:03d}") == 502 and records.get(f"x-reset-body-{n:03d}") == 201
                           for n in range(rounds)), "records of the resets do not hold 502 / 201")
        head_lines = sum("/fault/reset-head/" in l for l in program.err().splitlines())
        body_lines = sum("/fault/reset-body/" in l for l in program.err().splitlines())
        problems.check(head_lines == rounds and body_lines == 0,
                       f"{head_lines} forwarding error lines for head resets, {body_lines} for body resets")
        figures = (f"{rounds} resets mid-head -> 502 \"Failed to forward\" ({got[('x-reset-head', True)]} right), "
                   f"{rounds} mid-body -> 201 with empty body ({got[('x-reset-body', True)]} right), "
                   f"{counts['T']} webhooks alongside all answered, serving afterwards")
        return problems, figures
    finally:
        problems += program.stop()
        target.stop()


# --------------------------------------------------------------------------------------------------
def linger_reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


async def scenario_disconnect(ctx):
    """Senders that go away early. A request whose head never ended is dropped; one whose body was cut
    short is forwarded with the bytes that arrived (the reader's rule for a peer that stops early);
    a whole request is forwarded and stored exactly once although nobody reads the answer."""
    problems = Problems()
    rounds = 30
    target = Target(ctx.workdir, "disconnect")
    journal = target.start()
    program = Program(ctx.binary, ctx.workdir, "disconnect", target.port)
    loop = asyncio.get_running_loop()
    try:
        program.start()
        port = program.port
        fds_before = open_fds(program.pid)

        def request(wid):
            return webhook_request(port, wid)

        def half_body(wid):
            whole = request(wid)
            head_end = whole.index(b"\r\n\r\n") + 4
            return whole[:head_end + (len(whole) - head_end) // 2]

        # name: (bytes to send, reset instead of close, forwarded body or None when not forwarded)
        cases = {
            "half-head": (lambda w: request(w)[:40], False, None),
            "half-body": (half_body, False, lambda w: half_body(w)[half_body(w).index(b"\r\n\r\n") + 4:]),
            "whole-close": (request, False, webhook_body),
            "whole-reset": (request, True, webhook_body),
        }

        async def leave_early(case, n):
            make, reset, _ = cases[case]
            wid = f"x-{case}-{n:03d}"
            sock = socket.socket()
            sock.setblocking(False)
            try:
                await loop.sock_connect(sock, ("127.0.0.1", port))
                await loop.sock_sendall(sock, make(wid))
                if reset:
                    linger_reset(sock)
            finally:
                sock.close()

        await asyncio.gather(*(leave_early(case, n) for n in range(rounds) for case in cases))
        forwarded = {f"x-{case}-{n:03d}": body(f"x-{case}-{n:03d}") for case, (_, _, body) in cases.items()
                     if body for n in range(rounds)}

        async def listed():
            return {record_id(r): r for r in await get_json(port, "/api/webhooks")}

        records = {}

        async def all_stored():
            records.update(await listed())
            return all(wid in records for wid in forwarded)

        end = time.monotonic() + 30
        while not await all_stored():
            if time.monotonic() > end:
                break
            await asyncio.sleep(0.02)  # bounded poll for the records to appear
        receipts = read_journal(journal)
        missing = [w for w in forwarded if w not in records]
        problems.check(not missing, f"{len(missing)} forwarded requests never stored, e.g. {missing[:3]}")
        for wid, body in forwarded.items():
            problems.check(receipts["R"].get(wid) == 1 and receipts["B"].get(wid) == body,
                           f"{wid}: received {receipts['R'].get(wid, 0)} times, body {receipts['B'].get(wid, b'')[:60]!r}")
            if wid in records:
                problems.check(records[wid]["body"] == body.decode(), f"{wid}: stored body {records[wid]['body'][:60]!r}")
        dropped = [f"x-half-head-{n:03d}" for n in range(rounds)]
        problems.check(not any(w in receipts["R"] or w in records for w in dropped),
                       "a request whose head never ended was forwarded or stored")
        after = await exchange(port, webhook_request(port, "D-after"), timeout=60)
        problems.check(classify("D-after", after) == "T", f"after the disconnects: {after!r}")
        # Every early leaver's task has ended and its socket is closed.
        try:
            await apoll_until(lambda: open_fds(program.pid) <= fds_before + 2, 30, "connection sockets to be closed")
        except TimeoutError:
            problems.append(f"{open_fds(program.pid) - fds_before} sockets still open after every sender left")
        figures = (f"{rounds} each of {', '.join(cases)}: half heads dropped, half bodies forwarded once with the "
                   f"bytes that came, whole requests forwarded and stored once; "
                   f"descriptors back to {open_fds(program.pid)} (from {fds_before}); serving afterwards")
        return problems, figures
    finally:
        problems += program.stop()
        target.stop()


# --------------------------------------------------------------------------------------------------
async def open_idle(port, count):
    """`count` connections that send nothing; connected in batches so the backlog never overflows."""
    loop = asyncio.get_running_loop()
    socks = []

    async def one():
        sock = socket.socket()
        sock.setblocking(False)
        socks.append(sock)
        await loop.sock_connect(sock, ("127.0.0.1", port))

    for start in range(0, count, 500):
        await asyncio.gather(*(one() for _ in range(min(500, count - start))))
    return socks


async def scenario_idle(ctx):
    problems = Problems()
    idle_count, samples = ctx.idle, 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < idle_count + 500:
        return Problems([f"the hard open-files limit {hard} is too low for {idle_count} connections"]), "not run"
    target = Target(ctx.workdir, "idle")
    target.start()
    program = Program(ctx.binary, ctx.workdir, "idle", target.port)
    try:
        program.start()
        port = program.port
        base_outcomes, base_lat = await traffic(port, "B", count=samples, concurrency=8)
        fds_before, rss_before = open_fds(program.pid), program.rss()
        t0 = time.monotonic()
        idle = await open_idle(port, idle_count)
        await apoll_until(lambda: open_fds(program.pid) >= fds_before + idle_count, 60,
                          f"the program to accept {idle_count} connections")
        opened = time.monotonic() - t0
        rss_idle = program.rss()
        outcomes, lat = await traffic(port, "I", count=samples, concurrency=8)
        page = await exchange(port, raw_request("GET", "/", port), timeout=60)
        problems.check(page.status == 200, f"page with idle connections open: {page!r}")
        for sock in idle:
            sock.close()
        await apoll_until(lambda: open_fds(program.pid) <= fds_before + 2, 60, "the idle connections to be closed")
        after = await exchange(port, webhook_request(port, "I-after"), timeout=60)

        for name, got in (("baseline", base_outcomes), ("with idle connections", outcomes)):
            counts, examples = summarise(got)
            problems.check(counts["T"] == samples, f"{name}: {dict(counts)}, e.g. {examples}")
        problems.check(classify("I-after", after) == "T", f"after closing them: {after!r}")
        b50, b99, i50, i99 = (percentile(base_lat, 0.5), percentile(base_lat, 0.99), percentile(lat, 0.5),
                              percentile(lat, 0.99))
        # Normal latency: the same traffic, within a generous margin for a shared 2-core machine.
        problems.check(i50 <= 3 * b50 + 5 and i99 <= 3 * b99 + 20,
                       f"latency with idle connections p50 {i50:.1f} / p99 {i99:.1f} ms against {b50:.1f} / {b99:.1f} ms")
        figures = (f"{idle_count} idle connections accepted in {opened:.1f} s; {samples} webhooks at 8 concurrent: "
                   f"p50 {i50:.1f} ms, p99 {i99:.1f} ms (without them {b50:.1f} / {b99:.1f} ms); RSS {rss_before:.0f} MiB "
                   f"-> {rss_idle:.0f} MiB with them; all closed, descriptors back to {open_fds(program.pid)}, serving")
        return problems, figures
    finally:
        problems += program.stop()
        target.stop()


# --------------------------------------------------------------------------------------------------
ACCEPT_FAILURE = "[LISTENER] Accept failed, still listening: "


async def scenario_nofile(ctx):
    problems = Problems()
    limit, extra = 64, 120
    target = Target(ctx.workdir, "nofile")
    target.start()
    program = Program(ctx.binary, ctx.workdir, "nofile", target.port, nofile=limit)
    try:
        program.start()
        port = program.port
        fds_before = open_fds(program.pid)
        first = await exchange(port, webhook_request(port, "F-first"), timeout=60)
        problems.check(classify("F-first", first) == "T", f"before the limit: {first!r}")
        idle = await open_idle(port, extra)
        t0, cpu0 = time.monotonic(), cpu_seconds(program.pid)

        def failure_lines():
            return [l for l in program.err().splitlines() if l.startswith(ACCEPT_FAILURE)]

        await apoll_until(lambda: len(failure_lines()) >= 3, 30, "three accept-failure lines")
        exhausted = time.monotonic() - t0
        cpu = cpu_seconds(program.pid) - cpu0
        lines = failure_lines()
        # Waiting for descriptors, not spinning on accept.
        problems.check(cpu < 0.25 * exhausted, f"{cpu:.2f} s of CPU in {exhausted:.1f} s of exhaustion")
        problems.check(all("Too many open files" in l and "os error 24" in l for l in lines), f"lines: {lines[:2]}")
        problems.check(len(lines) <= exhausted + 2, f"{len(lines)} accept-failure lines in {exhausted:.1f} s")
        problems.check(program.alive(), "the program ended when accept failed")
        # A webhook sent while descriptors are exhausted waits in the backlog and is served once
        # the idle connections go.
        waiting = asyncio.ensure_future(exchange(port, webhook_request(port, "F-waiting"), timeout=60))
        fds_full = open_fds(program.pid)
        for sock in idle:
            sock.close()
        waited = await waiting
        problems.check(classify("F-waiting", waited) == "T", f"the webhook sent while exhausted: {waited!r}")
        after = await exchange(port, webhook_request(port, "F-after"), timeout=60)
        problems.check(classify("F-after", after) == "T", f"after closing the idle connections: {after!r}")
        await apoll_until(lambda: open_fds(program.pid) <= fds_before + 2, 30, "descriptors to be released")
        problems.check("Error:" not in program.err(), "an Error: line")
        figures = (f"limit {limit}, {extra} idle connections: {fds_full} descriptors in use, "
                   f"{len(lines)} lines \"{lines[0] if lines else ''}\" in {exhausted:.1f} s, using {cpu:.2f} s of CPU; still running; "
                   f"served again (the waiting webhook too) once they closed; descriptors back to "
                   f"{open_fds(program.pid)}")
        return problems, figures
    finally:
        problems += program.stop()
        target.stop()


# --------------------------------------------------------------------------------------------------
SCENARIOS = {
    "load": (scenario_load, 600),
    "target-restart": (scenario_target_restart, 240),
    "silent": (scenario_silent, 120),
    "reset": (scenario_reset, 120),
    "disconnect": (scenario_disconnect, 120),
    "idle": (scenario_idle, 240),
    "nofile": (scenario_nofile, 120),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO", help="default: all, in the order above")
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build-load", "apps", "talvane_quayhook",
                                                         "talvane-quayhook"))
    parser.add_argument("--webhooks", type=int, default=100_000, help="webhooks of the load scenario")
    parser.add_argument("--restart-webhooks", type=int, default=20_000)
    parser.add_argument("--idle", type=int, default=5000, help="idle connections of the idle scenario")
    parser.add_argument("--sender-processes", type=int, default=2)
    parser.add_argument("--keep", action="store_true", help="keep the work directory (program output, journals)")
    args = parser.parse_args()
    names = args.scenarios or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario {', '.join(unknown)}; choose from {', '.join(SCENARIOS)}")
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        parser.error(f"no program at {args.binary}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    workdir = tempfile.mkdtemp(prefix="load-fault-")
    args.workdir = workdir
    failed, t_all = [], time.monotonic()
    for name in names:
        run, budget = SCENARIOS[name]
        t0 = time.monotonic()
        try:
            problems, figures = asyncio.run(asyncio.wait_for(run(args), budget))
        except Exception as e:  # a scenario that could not finish is a failure with its reason
            problems, figures = Problems([f"{type(e).__name__}: {e}"]), "did not finish"
        verdict = "PASS" if not problems else "FAIL"
        print(f"{verdict} {name}: {figures} [{time.monotonic() - t0:.0f} s]", flush=True)
        for problem in problems[:15]:
            print(f"    {problem}", flush=True)
        if problems:
            failed.append(name)
    print(f"{len(names) - len(failed)} of {len(names)} scenarios passed in {time.monotonic() - t_all:.0f} s"
          + (f"; failed: {', '.join(failed)}" if failed else ""), flush=True)
    if args.keep or failed:
        print(f"program output and target journals: {workdir}", flush=True)
    else:
        import shutil
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
