#!/usr/bin/env python3
"""One sender process: sends webhooks <prefix>-<n> for n in [start, start + count) to the program,
one new connection per request, `concurrency` at a time, each signed when a secret is given, and
checks every answer against what the counting target sends for that id. Prints one JSON object:

  {"sent": n, "elapsed": s, "outcomes": {id: code}, "latencies_ms": [...], "started": {id: t}}

code is "T" (exactly the target's status and body), "F" (502 whose body begins "Failed to forward
to target ") or "X <what>" (anything else). "started" (CLOCK_MONOTONIC, comparable between
processes) is only filled with --times.
"""

import argparse
import asyncio
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lf_common import classify, exchange, webhook_request  # noqa: E402


async def run(args):
    ids = [f"{args.prefix}-{n:06d}" for n in range(args.start, args.start + args.count)]
    outcomes, latencies, started = {}, [], {}
    queue = iter(range(len(ids)))
    secret = args.secret

    async def worker():
        for index in queue:
            wid = ids[index]
            data = webhook_request(args.port, wid, secret, "github" if index % 2 else "stripe")
            t0 = time.monotonic()
            if args.times:
                started[wid] = t0
            reply = await exchange(args.port, data)
            latencies.append((time.monotonic() - t0) * 1000)
            outcomes[wid] = classify(wid, reply)

    t0 = time.monotonic()
    workers = [asyncio.ensure_future(worker()) for _ in range(args.concurrency)]
    done, pending = await asyncio.wait(workers, timeout=args.budget)
    for task in pending:
        task.cancel()
    for task in done:
        task.result()
    elapsed = time.monotonic() - t0
    for wid in ids:
        outcomes.setdefault(wid, "X not finished within the time budget")
    return {"sent": len(ids), "elapsed": elapsed, "outcomes": outcomes,
            "latencies_ms": [round(x, 2) for x in latencies], "started": started}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--secret")
    parser.add_argument("--budget", type=float, default=600, help="seconds before giving up")
    parser.add_argument("--times", action="store_true")
    args = parser.parse_args()
    json.dump(asyncio.run(run(args)), sys.stdout)


if __name__ == "__main__":
    main()
