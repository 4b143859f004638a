#!/usr/bin/env python3
"""Measures talvane-quayhook on loopback against the physical limit and its peers.

bench/run builds the program and calls this. Every contender is measured in every round, the
rounds interleaved, so a noisy neighbour on this shared machine hurts all of them alike; the
tables show medians over the rounds, and the ratios are medians of ratios taken within a round.
"""

import argparse
import datetime
import hashlib
import hmac
import http.client
import json
import os
import platform
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
WRK_DIR = os.path.join(BENCH_DIR, "wrk")
NGINX_DIR = os.path.join(BENCH_DIR, "nginx")

SECRET = "whsec_bench_secret"
STRIPE_TIMESTAMP = "1765843200"
STORE_CAPACITY = 200
KIB = 1024
MIB = 1024 * 1024
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
LISTEN_LINE = "Webhook Inspector UI & Ingress live at: http://"
WEBHOOK_PATH = "/webhooks/stripe"

# Bounds on every wait, so a stuck server fails the run instead of hanging it.
READY_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


# ---- Pure helpers (driver_test.py covers them) --------------------------------------------------

def json_body(size, serial=0):
    """A JSON payment event of exactly `size` bytes, ASCII only; `serial` tells records apart."""
    head = ('{"id":"evt_%08d","object":"event","type":"payment_intent.succeeded",'
            '"data":{"object":{"id":"pi_3PbEnchMark","amount":2000,"currency":"usd","description":"'
            % serial)
    tail = '"}}}'
    filler = "Order 1042 for 2 items, shipped to Lisbon. "
    room = size - len(head) - len(tail)
    if room < 0:
        raise ValueError("json_body: size %d too small" % size)
    text = head + (filler * (room // len(filler) + 1))[:room] + tail
    return text.encode("ascii")


def stripe_signature(body, secret=SECRET, timestamp=STRIPE_TIMESTAMP):
    """The Stripe-Signature value that the verifier accepts for `body`."""
    digest = hmac.new(secret.encode(), timestamp.encode() + b"." + body, hashlib.sha256).hexdigest()
    return "t=%s,v1=%s" % (timestamp, digest)


def parse_stat_ticks(stat_text):
    """utime + stime of a /proc/<pid>/stat line. The command name may hold spaces and
    parentheses, so the fields are counted from the last ')'."""
    fields = stat_text[stat_text.rindex(")") + 2:].split()
    # fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    return int(fields[11]) + int(fields[12])


def parse_status_kib(status_text, key):
    """A 'Key:   123 kB' value of /proc/<pid>/status in KiB, or None."""
    for line in status_text.splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return None


def parse_wrk_report(output):
    """The BENCH_JSON line that bench/wrk/report.lua prints at the end of a run."""
    for line in output.splitlines():
        if line.startswith("BENCH_JSON "):
            return json.loads(line[len("BENCH_JSON "):])
    raise RuntimeError("wrk printed no BENCH_JSON line:\n" + output)


def cpu_per_10k(ticks, requests):
    """CPU seconds per 10,000 requests, or None when nothing was served."""
    if not requests:
        return None
    return ticks / TICKS_PER_SECOND / requests * 10_000


def cpu_ms_per_request(seconds_per_10k):
    return None if seconds_per_10k is None else seconds_per_10k / 10  # s / 10,000 req = 0.1 ms / req


def median_ratio(rounds, key, contender, baseline):
    """Median over rounds of contender[key] / baseline[key], both taken in the same round.
    `rounds` is a list of {name: cell}; rounds missing either side, or with a zero baseline,
    are left out. None when no round is left."""
    ratios = []
    for cells in rounds:
        mine, base = cells.get(contender), cells.get(baseline)
        if mine is None or base is None or mine.get(key) is None or not base.get(key):
            continue
        ratios.append(mine[key] / base[key])
    return statistics.median(ratios) if ratios else None


def median_difference(rounds, key, contender, baseline):
    """Median over rounds of contender[key] - baseline[key], both taken in the same round; None when
    no round has both."""
    differences = [cells[contender][key] - cells[baseline][key] for cells in rounds
                   if cells.get(contender, {}).get(key) is not None and cells.get(baseline, {}).get(key) is not None]
    return statistics.median(differences) if differences else None


def median_of(cells, key):
    values = [c[key] for c in cells if c.get(key) is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=2, suffix=""):
    if value is None:
        return "–"
    if isinstance(value, int):
        return "%d%s" % (value, suffix)
    return "%.*f%s" % (digits, value, suffix)


NS_PER_UNIT = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def fmt_duration(ns):
    """Three significant digits in the largest unit that keeps the value at 1 or more."""
    for unit, size in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= size:
            return "%.3g %s" % (ns / size, unit)
    return "%.3g ns" % ns


def fmt_size(n):
    if n is None:
        return "–"
    if n >= 1024 * MIB:
        return "%.1f GiB" % (n / (1024 * MIB))
    if n >= MIB:
        return "%.1f MiB" % (n / MIB)
    if n >= KIB:
        return "%.1f KiB" % (n / KIB)
    return "%d B" % n


# ---- /proc ---------------------------------------------------------------------------------------

def children_of(pid):
    kids = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                kids.extend(int(k) for k in f.read().split())
    except FileNotFoundError:
        pass
    return kids


def process_tree(pid):
    """`pid` and all its descendants."""
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.append(p)
        todo.extend(children_of(p))
    return seen


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                total += parse_stat_ticks(f.read())
        except FileNotFoundError:
            pass
    return total


def status_kib(pids, key):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                total += parse_status_kib(f.read(), key) or 0
        except FileNotFoundError:
            pass
    return total


def reset_peak_rss(pids):
    """Restarts VmHWM at the current RSS (Linux 4.0+), so each cell reports its own peak.
    False when the kernel refuses; VmHWM is then the peak since the process started."""
    ok = True
    for pid in pids:
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
        except OSError:
            ok = False
    return ok


# ---- Processes -----------------------------------------------------------------------------------

class Processes:
    """Every server the driver starts, each in a session of its own. The process group ids go to
    BENCH_PIDS_FILE as they are started, so bench/run can stop them should this script die."""

    def __init__(self, pids_file):
        self.started = []
        self.pids_file = pids_file

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self.started.append(proc)
        if self.pids_file:
            with open(self.pids_file, "a") as f:
                f.write("%d\n" % proc.pid)
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, sig)
                proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(STOP_TIMEOUT)
            except ProcessLookupError:
                pass
        # The group may outlive its leader (quayhook's cloudflared stand-in).
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if proc in self.started:
            self.started.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.started)):
            self.stop(proc)
        if self.pids_file:
            open(self.pids_file, "w").close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what):
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with status %s before it listened" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("%s did not listen on %d within %.0f s" % (what, port, READY_TIMEOUT))


def http_request(port, method, path, body=None, headers=None, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def post_webhook(port, body):
    return http_request(port, "POST", WEBHOOK_PATH, body,
                        {"Content-Type": "application/json", "Stripe-Signature": stripe_signature(body)})


# ---- Servers -------------------------------------------------------------------------------------

class Server:
    """A contender: its port and the processes whose CPU and memory count as its own."""

    def __init__(self, name, proc, port, tree=True):
        self.name, self.proc, self.port, self.tree = name, proc, port, tree

    def pids(self):
        return process_tree(self.proc.pid) if self.tree else [self.proc.pid]


class Nginx(Server):
    def __init__(self, procs, work, name, template, **values):
        prefix = os.path.join(work, "nginx-" + name)
        for sub in ("", "tmp"):
            os.makedirs(os.path.join(prefix, sub), exist_ok=True)
        values["PREFIX"] = prefix
        for src, dst in (("common.conf.in", "common.conf"), (template, "nginx.conf")):
            with open(os.path.join(NGINX_DIR, src)) as f:
                text = f.read()
            for key, value in values.items():
                text = text.replace("@%s@" % key, str(value))
            if "@" in re.sub(r"#.*", "", text):
                raise RuntimeError("unfilled placeholder in %s" % src)
            with open(os.path.join(prefix, dst), "w") as f:
                f.write(text)
        conf = os.path.join(prefix, "nginx.conf")
        log = open(os.path.join(prefix, "stderr.log"), "w")
        proc = procs.start(["nginx", "-p", prefix, "-e", os.path.join(prefix, "error.log"), "-c", conf,
                            "-g", "daemon off;"], stdout=log, stderr=log)
        self.values = values
        port = values.get("PORT", values.get("PORT_SMALL"))
        super().__init__(name, proc, port)
        wait_for_port(port, proc, "nginx " + name)


class Quayhook(Server):
    """The program with a fake cloudflared first on PATH, so the tunnel step ends at once. Its
    standard output is drained by a thread (a full pipe would stall it)."""

    def __init__(self, procs, work, binary, label, target_port, env):
        port = free_port()
        log_path = os.path.join(work, "quayhook-%s.log" % label)
        self.stderr_path = os.path.join(work, "quayhook-%s.stderr" % label)
        proc = procs.start([binary, "--target", str(target_port), "--port", str(port), "--secret", SECRET],
                           env=env, stdout=subprocess.PIPE, stderr=open(self.stderr_path, "w"))
        super().__init__("quayhook", proc, port, tree=False)
        self.listening = threading.Event()
        threading.Thread(target=self._drain, args=(log_path,), daemon=True).start()
        if not self.listening.wait(READY_TIMEOUT):
            raise RuntimeError("quayhook %s printed no listen line within %.0f s (see %s)"
                               % (label, READY_TIMEOUT, log_path))

    def _drain(self, log_path):
        with open(log_path, "wb") as log:
            for line in self.proc.stdout:
                log.write(line)
                log.flush()
                if LISTEN_LINE.encode() in line:
                    self.listening.set()

    def forward_errors(self):
        with open(self.stderr_path, errors="replace") as f:
            return sum(1 for line in f if "[FORWARD ERROR]" in line)


def write_fake_cloudflared(directory):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "cloudflared")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "# Stands in for cloudflared: announces a quick-tunnel URL on stderr, then idles.\n"
                "echo '2026-12-16T00:00:00Z INF |  https://bench-quayhook.trycloudflare.com  |' >&2\n"
                "exec sleep 3600\n")
    os.chmod(path, 0o755)


def program_env(path):
    env = dict(os.environ)
    env["PATH"] = path
    env["QUAYHOOK_UPDATE_FEED"] = ""  # no update checks
    env["NO_COLOR"] = "1"
    env.pop("CLICOLOR_FORCE", None)
    return env


def path_without_cloudflared():
    dirs = [d for d in os.environ.get("PATH", "").split(os.pathsep)
            if d and not os.access(os.path.join(d, "cloudflared"), os.X_OK)]
    return os.pathsep.join(dirs)


# ---- Measuring -----------------------------------------------------------------------------------

class Bench:
    def __init__(self, args, procs, work):
        self.args, self.procs, self.work = args, procs, work
        self.body_file = os.path.join(work, "body-1k.json")
        self.body = json_body(KIB)
        with open(self.body_file, "wb") as f:
            f.write(self.body)
        self.answer_sizes = {}  # (port, path) -> bytes of the body, as fetched once

    def wrk(self, port, path, script, conc, duration, timeout):
        env = dict(os.environ, BENCH_WRK_DIR=WRK_DIR, BENCH_BODY_FILE=self.body_file,
                   BENCH_SIGNATURE=stripe_signature(self.body))
        argv = ["wrk", "-t1", "-c%d" % conc, "-d%ds" % duration, "--timeout", "%ds" % timeout,
                "-s", os.path.join(WRK_DIR, script), "http://127.0.0.1:%d%s" % (port, path)]
        done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=duration + timeout + 60)
        if done.returncode != 0:
            raise RuntimeError("wrk failed (%d): %s" % (done.returncode, done.stderr))
        return parse_wrk_report(done.stdout)

    def fetch(self, port, path, conc, duration, min_per_client=2):
        """GETs on `conc` connections at once, each read to its end in 4 MiB pieces, for `duration`
        seconds and at least `min_per_client` answers per connection. For answers of hundreds of
        MiB, which wrk reads 8 KiB at a time and so becomes the bottleneck itself."""
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode()
        latencies, errors, total_bytes = [], [0], [0]
        lock = threading.Lock()
        started = time.monotonic()
        stop_at, give_up = started + duration, started + duration + 300

        def client():
            buffer = bytearray(4 * MIB)
            done = 0
            while (time.monotonic() < stop_at or done < min_per_client) and time.monotonic() < give_up:
                t0 = time.monotonic()
                received, head = 0, b""
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
                        sock.sendall(request)
                        while True:
                            n = sock.recv_into(buffer)
                            if n == 0:
                                break
                            if len(head) < 16:
                                head += bytes(buffer[:min(n, 16 - len(head))])
                            received += n
                    ok = head.startswith(b"HTTP/1.1 200")
                except OSError:
                    ok = False
                with lock:
                    if ok:
                        latencies.append(time.monotonic() - t0)
                        total_bytes[0] += received
                    else:
                        errors[0] += 1
                done += 1

        threads = [threading.Thread(target=client) for _ in range(conc)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        latencies.sort()

        def percentile(q):
            return latencies[min(len(latencies) - 1, int(q / 100 * len(latencies)))] * 1e6 if latencies else 0
        return {"requests": len(latencies), "duration_us": elapsed * 1e6, "bytes": total_bytes[0],
                "connect_errors": 0, "read_errors": errors[0], "write_errors": 0, "status_errors": 0,
                "timeouts": 0, "p50_us": percentile(50), "p99_us": percentile(99)}

    def cell(self, server, path, script, conc, target=None, client="wrk"):
        """Warm-up, then one measured run; CPU and peak RSS of `server`'s processes (and the
        target's CPU, for comparison) over the measured run only."""
        def load(duration):
            if client == "fetch":
                return self.fetch(server.port, path, conc, duration)
            return self.wrk(server.port, path, script, conc, duration, 10)
        if client == "fetch":
            self.fetch(server.port, path, 1, 0, min_per_client=1)
        elif self.args.warmup > 0:
            load(self.args.warmup)
        pids = server.pids() if server.proc else []
        target_pids = target.pids() if target else []
        peak_reset = reset_peak_rss(pids)
        before, target_before = cpu_ticks(pids), cpu_ticks(target_pids)
        report = load(self.args.duration)
        after, target_after = cpu_ticks(pids), cpu_ticks(target_pids)
        requests = report["requests"]
        errors = sum(report[k] for k in ("connect_errors", "read_errors", "write_errors",
                                         "status_errors", "timeouts"))
        return {
            "rps": requests / (report["duration_us"] / 1e6) if report["duration_us"] else 0.0,
            "p50_ms": report["p50_us"] / 1000,
            "p99_ms": report["p99_us"] / 1000,
            "errors": errors,
            "requests": requests,
            "answer_bytes": self.answer_sizes.get((server.port, path)),
            "cpu": cpu_per_10k(after - before, requests) if pids else None,
            "target_cpu": cpu_per_10k(target_after - target_before, requests) if target_pids else None,
            "rss_mib": status_kib(pids, "VmHWM") / KIB if pids else None,
            "peak_since_start": not peak_reset,
        }


def log(message):
    print("[bench %s] %s" % (time.strftime("%H:%M:%S"), message), flush=True)


def fill_store(port, count, body_size):
    for i in range(count):
        status, answer = post_webhook(port, json_body(body_size, serial=i))
        if status != 200:
            raise RuntimeError("filling the store: POST %d answered %d: %r" % (i, status, answer[:200]))


def check_store(port):
    """The program measured the real work: a full store of forwarded, verified webhooks."""
    status, body = http_request(port, "GET", "/api/webhooks")
    problems = []
    if status != 200:
        return {"ok": False, "summary": "GET /api/webhooks answered %d" % status}
    records = json.loads(body)
    verified = [r for r in records if (r.get("verification") or {}).get("is_valid")
                and r["verification"].get("provider") == "Stripe"]
    forwarded = [r for r in records if r.get("forward_status") == 200]
    if len(records) != STORE_CAPACITY:
        problems.append("%d records instead of %d" % (len(records), STORE_CAPACITY))
    if len(verified) != len(records):
        problems.append("%d of %d records verified as Stripe" % (len(verified), len(records)))
    if len(forwarded) != len(records):
        problems.append("%d of %d records forwarded with 200" % (len(forwarded), len(records)))
    if records and len(records[0].get("body", "")) != KIB:
        problems.append("the newest record's body holds %d bytes" % len(records[0].get("body", "")))
    summary = ("GET /api/webhooks holds %d records; %d verified as Stripe (is_valid true), %d forwarded "
               "with 200" % (len(records), len(verified), len(forwarded)))
    return {"ok": not problems, "summary": summary + ("" if not problems else " — FAILED: " + "; ".join(problems))}


def rotate(items, n):
    n %= len(items)
    return items[n:] + items[:n]


def run_post(bench, servers, target, rounds, concurrencies):
    """results[conc] = list over rounds of {contender: cell}."""
    results = {c: [] for c in concurrencies}
    for r in range(rounds):
        for conc in concurrencies:
            cells = {}
            for server in rotate(servers, r):
                log("round %d/%d  POST c=%-3d %s" % (r + 1, rounds, conc, server.name))
                cells[server.name] = bench.cell(server, WEBHOOK_PATH, "post.lua", conc, target=target)
            results[conc].append(cells)
    return results


def run_get(bench, plan, rounds):
    """plan: list of (label, conc, [(name, server, path)], client)."""
    results = {}
    for r in range(rounds):
        for label, conc, contenders, client in plan:
            cells = {}
            for name, server, path in rotate(contenders, r):
                log("round %d/%d  %s c=%d %s" % (r + 1, rounds, label, conc, name))
                cells[name] = bench.cell(server, path, "get.lua", conc, client=client)
            results.setdefault((label, conc), []).append(cells)
    return results


def measure_start(binary, runs, env):
    """Seconds from spawning the program (no cloudflared on PATH) to its listen line."""
    times = []
    for _ in range(runs):
        port = free_port()
        started = time.monotonic()
        proc = subprocess.Popen([binary, "--port", str(port)], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            seen, pending = None, b""
            with selectors.DefaultSelector() as sel:
                sel.register(proc.stdout, selectors.EVENT_READ)
                deadline = started + READY_TIMEOUT
                while seen is None and time.monotonic() < deadline:
                    if not sel.select(deadline - time.monotonic()):
                        break
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    pending += chunk
                    if LISTEN_LINE.encode() in pending:
                        seen = time.monotonic()
            if seen is None:
                raise RuntimeError("the program printed no listen line:\n" + pending.decode(errors="replace"))
            times.append(seen - started)
        finally:
            # SIGTERM, not the SIGINT of Ctrl+C: a shell without job control starts `bench/run &`
            # with SIGINT ignored, and the program inherits that.
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            proc.stdout.close()
    return times


def run_micro(micro, min_time, out_dir):
    out = os.path.join(out_dir, "micro.json")
    subprocess.run([micro, "--benchmark_min_time=%s" % min_time, "--benchmark_format=console",
                    "--benchmark_out=%s" % out, "--benchmark_out_format=json"], check=True, timeout=900)
    with open(out) as f:
        return json.load(f)


# ---- Report --------------------------------------------------------------------------------------

def command_version(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        text = (done.stdout + done.stderr).strip().splitlines()
        return re.sub(r"\s+Copyright.*", "", text[0]) if text else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "?"


def spread(cells, key, digits=0):
    values = [c[key] for c in cells if c.get(key) is not None]
    if len(values) < 2:
        return ""
    return " (%s–%s)" % (fmt(min(values), digits), fmt(max(values), digits))


def post_table(results, names):
    lines = [
        "| conc | contender | req/s median (min–max) | p50 ms | p50 over direct µs | p99 ms | errors | CPU s / 10k req | target CPU s / 10k req | peak RSS MiB | req/s ÷ direct | req/s ÷ nginx | CPU ÷ nginx |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for conc, rounds in results.items():
        for name in names:
            cells = [r[name] for r in rounds if name in r]
            added = median_difference(rounds, "p50_ms", name, "direct")
            lines.append("| %d | %s | %s%s | %s | %s | %s | %d | %s | %s | %s | %s | %s | %s |" % (
                conc, name, fmt(median_of(cells, "rps"), 0), spread(cells, "rps"),
                fmt(median_of(cells, "p50_ms")), fmt(None if added is None else added * 1000, 0),
                fmt(median_of(cells, "p99_ms")),
                sum(c["errors"] for c in cells),
                fmt(median_of(cells, "cpu"), 3), fmt(median_of(cells, "target_cpu"), 3),
                fmt(median_of(cells, "rss_mib"), 1),
                fmt(median_ratio(rounds, "rps", name, "direct")),
                fmt(median_ratio(rounds, "rps", name, "nginx")),
                fmt(median_ratio(rounds, "cpu", name, "nginx"))))
    return lines


def get_table(results, baseline):
    lines = [
        "| request | conc | server | req/s median (min–max) | p50 ms | p99 ms | errors | answer | CPU ms / req | peak RSS MiB | req/s ÷ %s |" % baseline,
        "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for (label, conc), rounds in results.items():
        names = list(rounds[0].keys())
        names.sort(key=lambda n: (n != "quayhook", n))
        for name in names:
            cells = [r[name] for r in rounds if name in r]
            lines.append("| %s | %d | %s | %s%s | %s | %s | %d | %s | %s | %s | %s |" % (
                label, conc, name, fmt(median_of(cells, "rps"), 1), spread(cells, "rps", 1),
                fmt(median_of(cells, "p50_ms")), fmt(median_of(cells, "p99_ms")),
                sum(c["errors"] for c in cells), fmt_size(median_of(cells, "answer_bytes")),
                fmt(cpu_ms_per_request(median_of(cells, "cpu")), 3), fmt(median_of(cells, "rss_mib"), 1),
                fmt(median_ratio(rounds, "rps", name, baseline)) if name != baseline else "1.00"))
    return lines


def micro_table(micro):
    lines = ["| benchmark | time | CPU | throughput |", "|---|---:|---:|---:|"]
    for b in micro.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        scale = NS_PER_UNIT[b.get("time_unit", "ns")]
        bps = b.get("bytes_per_second")
        lines.append("| %s | %s | %s | %s |" % (
            b["name"], fmt_duration(b["real_time"] * scale), fmt_duration(b["cpu_time"] * scale),
            (fmt_size(bps) + "/s") if bps else "–"))
    return lines


# ---- Main ----------------------------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True, help="the talvane-quayhook executable")
    p.add_argument("--micro", help="the quayhook_micro_bench executable (omit to skip)")
    p.add_argument("--floor", help="the floor_proxy executable: the least a forwarder can do (omit to skip)")
    p.add_argument("--out", required=True, help="directory for results.md, cells.json and micro.json")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--duration", type=int, default=5, help="seconds per measured cell")
    p.add_argument("--warmup", type=int, default=1, help="seconds of warm-up before each cell")
    p.add_argument("--concurrency", default="1,16,64", help="POST concurrencies")
    p.add_argument("--get-concurrency", default="1,16", help="GET concurrencies, 1 KiB store and pages")
    p.add_argument("--get-large-concurrency", default="1,4",
                   help="GET /api/webhooks concurrencies with 200 x 1 MiB records (each answer ~200 MiB)")
    p.add_argument("--starts", type=int, default=20, help="start-up timings")
    p.add_argument("--micro-min-time", default="0.2", help="Google Benchmark --benchmark_min_time (s)")
    p.add_argument("--no-mitmweb", action="store_true", help="skip mitmweb's flow list")
    p.add_argument("--variant", metavar="NAME=VALUE", action="append", default=[],
                   help="add a POST contender 'quayhook+env': the program with this environment variable "
                        "(repeatable), e.g. GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864")
    p.add_argument("--command", default=None, help="the command line to print in the results")
    args = p.parse_args(argv)
    for name in ("rounds", "duration", "starts"):
        if getattr(args, name) < 1:
            p.error("--%s must be at least 1" % name)
    args.concurrency = [int(c) for c in args.concurrency.split(",")]
    args.get_concurrency = [int(c) for c in args.get_concurrency.split(",")]
    args.get_large_concurrency = [int(c) for c in args.get_large_concurrency.split(",")]
    return args


def main(argv):
    args = parse_args(argv)
    started = time.monotonic()
    run_started = float(os.environ.get("BENCH_RUN_STARTED", time.time()))
    for tool in ("wrk", "nginx", "mitmdump"):
        if not shutil.which(tool):
            raise SystemExit("bench: %s is not installed (bench/run installs it)" % tool)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="quayhook-bench-")
    os.chmod(work, 0o755)  # nginx workers run as nobody and read the static roots
    procs = Processes(os.environ.get("BENCH_PIDS_FILE"))
    report = {"args": args}

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, on_signal)

    try:
        if args.micro:
            log("micro-benchmarks (min time %s s each)" % args.micro_min_time)
            report["micro"] = run_micro(args.micro, args.micro_min_time, args.out)

        fake_bin = os.path.join(work, "fake-bin")
        write_fake_cloudflared(fake_bin)
        env = program_env(fake_bin + os.pathsep + os.environ.get("PATH", ""))
        bench = Bench(args, procs, work)

        # POST: the four contenders in front of one target.
        target_port = free_port()
        target = Nginx(procs, work, "target", "target.conf.in", PORT=target_port)
        direct = Server("direct", None, target_port)
        proxy = Nginx(procs, work, "proxy", "proxy.conf.in", PORT=free_port(), TARGET_PORT=target_port)
        proxy.name = "nginx"
        mitm_port = free_port()
        mitm = Server("mitmdump", procs.start(
            ["mitmdump", "--mode", "reverse:http://127.0.0.1:%d" % target_port, "--listen-host", "127.0.0.1",
             "--listen-port", str(mitm_port), "-q", "--set", "confdir=%s" % os.path.join(work, "mitmproxy")],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "mitmdump.log"), "w")), mitm_port)
        wait_for_port(mitm_port, mitm.proc, "mitmdump")
        quay = Quayhook(procs, work, args.binary, "post", target_port, env)
        servers = [direct, proxy, mitm, quay]
        if args.floor:
            floor_port = free_port()
            floor = Server("floor", procs.start([args.floor, str(floor_port), str(target_port)],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), floor_port)
            wait_for_port(floor_port, floor.proc, "floor_proxy")
            servers.append(floor)
            # The same forwarder doing the least of the program's own work: the check and a kept copy.
            checking_port = free_port()
            checking = Server("floor+check", procs.start(
                [args.floor, str(checking_port), str(target_port), SECRET],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "floor-check.log"), "w")), checking_port)
            wait_for_port(checking_port, checking.proc, "floor_proxy with a secret")
            servers.append(checking)
        if args.variant:
            variant_env = {**env, **dict(v.split("=", 1) for v in args.variant)}
            variant = Quayhook(procs, work, args.binary, "variant", target_port, variant_env)
            variant.name = "quayhook+env"
            servers.append(variant)
        for server in servers:
            status, answer = post_webhook(server.port, bench.body)
            if status != 200:
                raise RuntimeError("%s answered %d to a signed POST: %r" % (server.name, status, answer[:200]))

        report["post"] = run_post(bench, servers, target, args.rounds, args.concurrency)
        report["check"] = check_store(quay.port)
        report["forward_errors"] = quay.forward_errors()
        if args.floor:
            with open(os.path.join(work, "floor-check.log")) as f:
                report["floor_check_complaint"] = f.read().strip()
        log(report["check"]["summary"])
        for server in servers[1:]:
            procs.stop(server.proc)

        # GET: the program's list and page with full stores, against nginx serving the same bytes.
        log("filling a store with 200 webhooks of 1 KiB")
        small = Quayhook(procs, work, args.binary, "get-1k", target_port, env)
        fill_store(small.port, STORE_CAPACITY, KIB)

        log("filling a store with 200 webhooks of 1 MiB, watching its memory")
        large = Quayhook(procs, work, args.binary, "get-1m", target_port, env)
        memory = [("idle, just after the listen line", status_kib([large.proc.pid], "VmRSS"), None)]
        fill_store(large.port, STORE_CAPACITY, MIB)
        memory.append(("after 200 webhooks of 1 MiB", status_kib([large.proc.pid], "VmRSS"), None))
        roots = {}
        for store, tag in ((small, "small"), (large, "large")):
            root = os.path.join(work, "static-" + tag)
            os.makedirs(os.path.join(root, "api"))
            for path, file in (("/api/webhooks", "api/webhooks"), ("/", "index.html")):
                status, answer = http_request(store.port, "GET", path)
                if status != 200:
                    raise RuntimeError("GET %s answered %d" % (path, status))
                with open(os.path.join(root, file), "wb") as f:
                    f.write(answer)
                bench.answer_sizes[(store.port, path)] = len(answer)
                os.chmod(os.path.join(root, file), 0o644)
                if store is large and path == "/api/webhooks":
                    memory.append(("after one GET /api/webhooks", status_kib([large.proc.pid], "VmRSS"),
                                   len(answer)))
            os.chmod(os.path.join(root, "api"), 0o755)
            os.chmod(root, 0o755)
            roots[tag] = root
        memory.append(("peak (VmHWM) by then", status_kib([large.proc.pid], "VmHWM"), None))
        report["memory"] = memory

        static = Nginx(procs, work, "static", "static.conf.in", PORT_SMALL=free_port(), PORT_LARGE=free_port(),
                       ROOT_SMALL=roots["small"], ROOT_LARGE=roots["large"])
        static_small = Server("nginx static", static.proc, static.port)
        static_large = Server("nginx static", static.proc, static.values["PORT_LARGE"])
        for path in ("/api/webhooks", "/"):
            bench.answer_sizes[(static_small.port, path)] = bench.answer_sizes[(small.port, path)]
            bench.answer_sizes[(static_large.port, path)] = bench.answer_sizes[(large.port, path)]
        wait_for_port(static_large.port, static.proc, "nginx static (large)")

        mitmweb = None
        if not args.no_mitmweb and shutil.which("mitmweb"):
            mitmweb = start_mitmweb(procs, work, target_port, bench)

        plan = []
        for conc in args.get_concurrency:
            contenders = [("quayhook", small, "/api/webhooks"), ("nginx static", static_small, "/api/webhooks")]
            if mitmweb:
                contenders.append(("mitmweb /flows", mitmweb, "/flows"))
            plan.append(("GET /api/webhooks, 200 × 1 KiB", conc, contenders, "wrk"))
            plan.append(("GET /, 200 × 1 KiB", conc, [("quayhook", small, "/"), ("nginx static", static_small, "/")], "wrk"))
            plan.append(("GET /, 200 × 1 MiB", conc, [("quayhook", large, "/"), ("nginx static", static_large, "/")], "wrk"))
        for conc in args.get_large_concurrency:
            plan.append(("GET /api/webhooks, 200 × 1 MiB *", conc,
                         [("quayhook", large, "/api/webhooks"), ("nginx static", static_large, "/api/webhooks")], "fetch"))
        plan.sort(key=lambda s: (s[0], s[1]))
        report["get"] = run_get(bench, plan, args.rounds)
        procs.stop_all()

        log("start-up time, %d starts without cloudflared" % args.starts)
        report["starts"] = measure_start(args.binary, args.starts, program_env(path_without_cloudflared()))
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)

    report["elapsed"] = time.monotonic() - started
    report["elapsed_total"] = time.time() - run_started
    text = render(report, args)
    path = os.path.join(args.out, "results.md")
    with open(path, "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "cells.json"), "w") as f:
        json.dump(cells_of(report), f, indent=1)
    print()
    print(text)
    log("wrote %s" % path)
    return 0 if report["check"]["ok"] else 1


def cells_of(report):
    """Every measured cell, round by round, for a look behind the medians: the spread of a ratio,
    or one contender's run of slow cells."""
    return {
        "post": [{"concurrency": conc, "round": r + 1, "cells": cells}
                 for conc, rounds in report["post"].items() for r, cells in enumerate(rounds)],
        "get": [{"request": label, "concurrency": conc, "round": r + 1, "cells": cells}
                for (label, conc), rounds in report["get"].items() for r, cells in enumerate(rounds)],
    }


def start_mitmweb(procs, work, target_port, bench):
    """mitmweb with 200 flows of 1 KiB: its flow list is the nearest thing to GET /api/webhooks."""
    port, web_port = free_port(), free_port()
    proc = procs.start(["mitmweb", "--mode", "reverse:http://127.0.0.1:%d" % target_port,
                        "--listen-host", "127.0.0.1", "--listen-port", str(port),
                        "--web-host", "127.0.0.1", "--web-port", str(web_port), "--no-web-open-browser",
                        "-q", "--set", "confdir=%s" % os.path.join(work, "mitmproxy")],
                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "mitmweb.log"), "w"))
    wait_for_port(port, proc, "mitmweb proxy")
    wait_for_port(web_port, proc, "mitmweb web")
    log("filling mitmweb with 200 flows of 1 KiB")
    fill_store(port, STORE_CAPACITY, KIB)
    status, answer = http_request(web_port, "GET", "/flows")
    if status != 200 or len(json.loads(answer)) != STORE_CAPACITY:
        log("mitmweb's /flows answered %d with %d bytes; left out" % (status, len(answer)))
        procs.stop(proc)
        return None
    bench.answer_sizes[(web_port, "/flows")] = len(answer)
    return Server("mitmweb /flows", proc, web_port)


def render(report, args):
    now = datetime.datetime.now(datetime.timezone.utc)
    lines = [
        "# talvane-quayhook benchmark results",
        "",
        "- Date: %s" % now.strftime("%Y-%m-%d %H:%M UTC"),
        "- Machine: %d cores, %s, %s %s" % (os.cpu_count(), cpu_model(), platform.system(), platform.release()),
        "- Program: %s (%s)" % (command_version([args.binary, "--version"]), args.binary),
        "- Tools: %s; %s; %s" % (command_version(["wrk", "-v"]), command_version(["nginx", "-v"]),
                                 command_version(["mitmdump", "--version"])),
        "- Command: `%s`" % (args.command or " ".join(sys.argv)),
        "- Settings: %d rounds, %d s per cell after %d s of warm-up, wrk -t1 with `Connection: close` "
        "(a new connection per request), nginx worker_processes 1 everywhere" % (args.rounds, args.duration, args.warmup),
        "- Run time: %.0f s measuring, %.0f s in all (with install and build)" % (report["elapsed"], report["elapsed_total"]),
        "",
        "## Signed webhook POST, 1 KiB body, through each contender to one nginx target",
        "",
    ]
    names = (["direct", "nginx", "mitmdump", "quayhook"] + (["quayhook+env"] if args.variant else [])
             + (["floor", "floor+check"] if args.floor else []))
    lines += post_table(report["post"], names)
    if args.floor:
        lines += ["", "floor: bench/floor/floor_proxy.cpp, a forwarder that makes only the system calls every "
                      "forwarder of this traffic must make, on one thread, and does nothing else (no parsing, "
                      "no signature, no record): what this machine allows.",
                  "", "floor+check: the same forwarder given the secret: it also finds the Stripe-Signature header, "
                      "checks the HMAC-SHA-256 of the body against it and keeps a copy of each of the last 200 "
                      "requests, the least of the program's own work. No other parsing, no JSON, no record fields. "
                      + ("It said: \"%s\"." % report["floor_check_complaint"] if report.get("floor_check_complaint")
                         else "Every signature it checked was valid.")]
    if args.variant:
        lines += ["", "quayhook+env: the same program started with %s." % ", ".join("`%s`" % v for v in args.variant)]
    lines += [
        "",
        "Check: %s. Forwarding errors on the program's console: %d." % (report["check"]["summary"], report["forward_errors"]),
        "",
        "## The program's own answers with a full store, against nginx serving the same bytes as files",
        "",
    ]
    lines += get_table(report["get"], "nginx static")
    lines += ["", "\\* Answers of about 200 MiB: measured with the driver's own client (one thread per connection, "
              "4 MiB reads), since wrk reads 8 KiB at a time and would be the bottleneck itself. At least 2 answers "
              "per connection, so a cell may run past its duration."]
    all_cells = [c for rounds in list(report["post"].values()) + list(report["get"].values())
                 for r in rounds for c in r.values()]
    if any(c.get("peak_since_start") for c in all_cells):
        lines += ["", "The kernel refused to reset VmHWM (/proc/PID/clear_refs): peak RSS is the peak since each "
                      "server started, not per cell."]
    lines += ["", "## The program's memory with 200 webhooks of 1 MiB", "", "| when | RSS MiB | answer |", "|---|---:|---:|"]
    for label, kib, size in report["memory"]:
        lines.append("| %s | %.1f | %s |" % (label, kib / KIB, fmt_size(size) if size else ""))
    starts = sorted(report["starts"])
    lines += [
        "",
        "## Start-up to the listen line, no cloudflared on PATH",
        "",
        "%d starts: median %.1f ms, min %.1f ms, max %.1f ms." % (
            len(starts), statistics.median(starts) * 1000, starts[0] * 1000, starts[-1] * 1000),
    ]
    if report.get("micro"):
        lines += ["", "## Micro-benchmarks (Google Benchmark, min time %s s)" % args.micro_min_time, ""]
        lines += micro_table(report["micro"])
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
