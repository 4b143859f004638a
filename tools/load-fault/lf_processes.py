"""Starting and stopping the processes of one scenario: the program (with a fake cloudflared on PATH,
update checks off), the counting target and sender processes."""

import json
import os
import resource
import select
import signal
import subprocess
import sys

from lf_common import free_port, poll_until

HERE = os.path.dirname(os.path.abspath(__file__))
LISTEN_LINE = "\U0001F680 Webhook Inspector UI & Ingress live at: http://127.0.0.1:{}"
CLOSING_LINES = ("\u26A1 Ready to intercept webhooks! Point Razorpay/Stripe webhooks to your tunnel.",
                 "\U0001F449 Press Ctrl+C to terminate cleanly.")
FAKE_URL = "https://load-fault-run.trycloudflare.com"
FAKE_CLOUDFLARED = f"""#!/bin/bash
# Stands in for cloudflared: names a quick-tunnel URL at once, then stays up like the real one.
echo $$ > "$LF_FAKE_CLOUDFLARED_PIDFILE"
echo "2024-01-01T00:00:00Z INF |  {FAKE_URL}  |" >&2
exec -a lf-fake-cloudflared sleep 1800
"""


def read_status(pid, field):
    """A kB figure from /proc/<pid>/status (VmRSS, VmHWM), in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Program:
    """One instance of the program on a fresh port, its output in files under `workdir`."""

    def __init__(self, binary, workdir, name, target_port, secret=None, nofile=None):
        self.binary, self.name, self.target_port, self.secret, self.nofile = binary, name, target_port, secret, nofile
        self.dir = os.path.join(workdir, name)
        os.makedirs(os.path.join(self.dir, "bin"), exist_ok=True)
        self.port = free_port()
        self.proc = None

    def start(self):
        fake = os.path.join(self.dir, "bin", "cloudflared")
        with open(fake, "w") as f:
            f.write(FAKE_CLOUDFLARED)
        os.chmod(fake, 0o755)
        env = dict(os.environ)
        env.update(PATH=os.path.join(self.dir, "bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   QUAYHOOK_UPDATE_FEED="", NO_COLOR="1",
                   LF_FAKE_CLOUDFLARED_PIDFILE=os.path.join(self.dir, "cloudflared.pid"))
        env.pop("CLICOLOR_FORCE", None)
        argv = [self.binary, "--port", str(self.port), "--target", str(self.target_port)]
        if self.secret is not None:
            argv += ["--secret", self.secret]
        limit = self.nofile

        def lower_limit():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.stdout = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "wb")
        # A session of its own, so SIGINT can go to the whole group as Ctrl+C would.
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=self.stderr,
                                     env=env, start_new_session=True, preexec_fn=lower_limit)
        listen = LISTEN_LINE.format(self.port)

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name}: the program ended with {self.proc.returncode} before listening:\n"
                                   + self.out() + self.err())
            return listen in self.out()

        poll_until(ready, 30, f"{self.name} to print its listen line")
        return self

    @property
    def pid(self):
        return self.proc.pid

    def out(self):
        with open(os.path.join(self.dir, "stdout.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def rss(self):
        return read_status(self.pid, "VmRSS")

    def peak_rss(self):
        return read_status(self.pid, "VmHWM")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """SIGINT to the group, as Ctrl+C in its console. Returns a list of problems: the program
        installs no handler, so it must end by the signal, without an "Error:" line, its closing lines
        printed before the listen line."""
        problems = []
        if self.proc is None:
            return problems
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                problems.append("did not end within 15 s of SIGINT; killed")
                self.proc.kill()
                self.proc.wait()
            if self.proc.returncode != -signal.SIGINT:
                problems.append(f"exit status {self.proc.returncode}, wanted death by SIGINT")
        else:
            problems.append(f"had already ended with status {self.proc.returncode}")
        self._stop_fake_cloudflared()
        self.stdout.close()
        self.stderr.close()
        out, err = self.out(), self.err()
        listen = LISTEN_LINE.format(self.port)
        positions = [out.find(line) for line in CLOSING_LINES + (listen,)]
        if -1 in positions or positions != sorted(positions):
            problems.append("closing lines and listen line missing or out of order")
        if FAKE_URL not in out:
            problems.append("tunnel URL not printed")
        if "Error:" in err:
            problems.append("stderr holds an Error: line: " + err[err.find("Error:"):][:200])
        return problems

    def _stop_fake_cloudflared(self):
        # The program never stops its tunnel child; this one was started for the run, so end it.
        try:
            with open(os.path.join(self.dir, "cloudflared.pid")) as f:
                pid = int(f.read().strip())
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if not f.read().startswith(b"lf-fake-cloudflared"):
                    return
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            pass


class Target:
    """The counting target (target.py) in its own process, journalling to `journal`."""

    def __init__(self, workdir, name, port=None):
        self.port = port or free_port()
        self.journal = os.path.join(workdir, f"{name}.journal")
        self.proc = None

    def start(self, journal_suffix=""):
        path = self.journal + journal_suffix
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "target.py"), "--port", str(self.port),
                                      "--journal", path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("listening"):
            self.proc.kill()
            raise RuntimeError(f"target did not start on port {self.port}: {line!r}")
        return path

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    stop = kill


def start_senders(port, prefix, total, processes, concurrency, secret=None, times=False, budget=600):
    """`processes` sender processes sharing `total` ids and `concurrency` connections between them."""
    procs, share = [], total // processes
    for i in range(processes):
        count = share if i < processes - 1 else total - share * (processes - 1)
        argv = [sys.executable, os.path.join(HERE, "lf_sender.py"), "--port", str(port), "--prefix", prefix,
                "--start", str(i * share), "--count", str(count),
                "--concurrency", str(max(1, concurrency // processes)), "--budget", str(budget)]
        if secret is not None:
            argv += ["--secret", secret]
        if times:
            argv.append("--times")
        procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL))
    return procs


def finish_senders(procs, timeout=900):
    """Waits for the sender processes and merges their reports."""
    merged = {"sent": 0, "elapsed": 0.0, "outcomes": {}, "latencies_ms": [], "started": {}}
    for proc in procs:
        out, _ = proc.communicate(timeout=timeout)
        if proc.returncode != 0:
            raise RuntimeError(f"sender process failed with status {proc.returncode}")
        report = json.loads(out)
        merged["sent"] += report["sent"]
        merged["elapsed"] = max(merged["elapsed"], report["elapsed"])
        merged["outcomes"].update(report["outcomes"])
        merged["latencies_ms"] += report["latencies_ms"]
        merged["started"].update(report["started"])
    return merged
