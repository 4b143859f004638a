"""Checks the measuring instrument itself: /proc parsing, ratios, wrk's report, process groups."""

import hashlib
import hmac
import json
import os
import selectors
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402


def stat_line(comm, utime, stime):
    # pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime ...
    return "4242 (%s) S 1 4242 4242 0 -1 4194560 120 0 0 0 %d %d 0 0 20 0 3 0\n" % (comm, utime, stime)


class ProcParsing(unittest.TestCase):
    def test_cpu_ticks_are_counted_after_the_command_name(self):
        for comm in ("nginx", "talvane-quayhook", "odd ) name", "x) S 1 2 3 4 5 6 7 8 9 10 11 12"):
            with self.subTest(comm=comm):
                self.assertEqual(driver.parse_stat_ticks(stat_line(comm, 7, 5)), 12)

    def test_status_values_in_kib(self):
        status = "Name:\tnginx\nVmPeak:\t  9000 kB\nVmHWM:\t    4096 kB\nVmRSS:\t    2048 kB\n"
        self.assertEqual(driver.parse_status_kib(status, "VmHWM"), 4096)
        self.assertEqual(driver.parse_status_kib(status, "VmRSS"), 2048)
        self.assertIsNone(driver.parse_status_kib(status, "VmSwap"))

    def test_cpu_per_10k_requests(self):
        ticks = driver.TICKS_PER_SECOND  # one CPU second
        self.assertAlmostEqual(driver.cpu_per_10k(ticks, 5000), 2.0)
        self.assertIsNone(driver.cpu_per_10k(ticks, 0))


class Ratios(unittest.TestCase):
    def test_ratio_is_taken_within_each_round_then_the_median(self):
        rounds = [
            {"direct": {"rps": 100.0}, "quayhook": {"rps": 50.0}},
            {"direct": {"rps": 200.0}, "quayhook": {"rps": 200.0}},
            {"direct": {"rps": 300.0}, "quayhook": {"rps": 30.0}},
        ]
        # Per round 0.5, 1.0, 0.1: the median is 0.5, where the ratio of the medians would be 0.25.
        self.assertAlmostEqual(driver.median_ratio(rounds, "rps", "quayhook", "direct"), 0.5)

    def test_rounds_without_a_usable_baseline_are_left_out(self):
        rounds = [
            {"nginx": {"cpu": None}, "quayhook": {"cpu": 3.0}},
            {"nginx": {"cpu": 0.0}, "quayhook": {"cpu": 3.0}},
            {"quayhook": {"cpu": 3.0}},
            {"nginx": {"cpu": 2.0}, "quayhook": {"cpu": 3.0}},
        ]
        self.assertAlmostEqual(driver.median_ratio(rounds, "cpu", "quayhook", "nginx"), 1.5)
        self.assertIsNone(driver.median_ratio(rounds[:3], "cpu", "quayhook", "nginx"))

    def test_post_table_shows_missing_values_as_dashes(self):
        cell = {"rps": 1000.0, "p50_ms": 1.0, "p99_ms": 2.0, "errors": 0, "cpu": None, "target_cpu": 0.5,
                "rss_mib": None}
        rows = driver.post_table({16: [{"direct": cell}]}, ["direct"])
        self.assertEqual(rows[2], "| 16 | direct | 1000 | 1.00 | 0 | 2.00 | 0 | – | 0.500 | – | 1.00 | – | – |")

    def test_added_latency_is_the_median_of_each_round_difference(self):
        rounds = [
            {"direct": {"p50_ms": 0.04}, "nginx": {"p50_ms": 0.13}},
            {"direct": {"p50_ms": 0.05}, "nginx": {"p50_ms": 0.30}},
            {"direct": {"p50_ms": 0.04}, "nginx": {"p50_ms": 0.14}},
            {"direct": {"p50_ms": None}, "nginx": {"p50_ms": 0.14}},
        ]
        self.assertAlmostEqual(driver.median_difference(rounds, "p50_ms", "nginx", "direct"), 0.10)
        self.assertIsNone(driver.median_difference(rounds[3:], "p50_ms", "nginx", "direct"))

    def test_every_cell_is_written_round_by_round_as_json(self):
        cell = {"rps": 10.0, "cpu": None}
        report = {"post": {16: [{"nginx": cell}, {"nginx": cell}]},
                  "get": {("GET /, 200 × 1 KiB", 1): [{"quayhook": cell}]}}
        cells = json.loads(json.dumps(driver.cells_of(report)))
        self.assertEqual([(c["concurrency"], c["round"]) for c in cells["post"]], [(16, 1), (16, 2)])
        self.assertEqual(cells["get"], [{"request": "GET /, 200 × 1 KiB", "concurrency": 1, "round": 1,
                                         "cells": {"quayhook": cell}}])


class Workload(unittest.TestCase):
    def test_json_body_has_the_exact_size_and_parses(self):
        for size in (driver.KIB, driver.MIB, 300):
            with self.subTest(size=size):
                body = driver.json_body(size, serial=7)
                self.assertEqual(len(body), size)
                self.assertEqual(json.loads(body)["id"], "evt_00000007")
        with self.assertRaises(ValueError):
            driver.json_body(50)

    def test_stripe_signature_signs_timestamp_dot_body(self):
        body = b'{"a":1}'
        header = driver.stripe_signature(body, secret="k", timestamp="12")
        expected = hmac.new(b"k", b"12." + body, hashlib.sha256).hexdigest()
        self.assertEqual(header, "t=12,v1=" + expected)

    def test_wrk_report_is_found_among_other_output(self):
        output = "Running 1s test @ http://127.0.0.1:1/\n  1 threads\nBENCH_JSON {\"requests\": 12}\n"
        self.assertEqual(driver.parse_wrk_report(output), {"requests": 12})
        with self.assertRaises(RuntimeError):
            driver.parse_wrk_report("Running 1s test\n")


def read_line(pipe, seconds=10):
    with selectors.DefaultSelector() as sel:
        sel.register(pipe, selectors.EVENT_READ)
        if not sel.select(seconds):
            raise AssertionError("no line within %d s" % seconds)
    return pipe.readline()


class ProcessGroups(unittest.TestCase):
    def test_tree_holds_the_children_whose_cost_counts(self):
        # The shell reports its background child's pid once that child exists.
        proc = subprocess.Popen(["sh", "-c", "sleep 30 & echo $!; wait"], stdout=subprocess.PIPE,
                                start_new_session=True, text=True)
        try:
            child = int(read_line(proc.stdout))
            self.assertEqual(sorted(driver.process_tree(proc.pid)), sorted([proc.pid, child]))
            self.assertEqual(driver.process_tree(child), [child])
            self.assertGreater(driver.status_kib([proc.pid, child], "VmRSS"),
                               driver.status_kib([proc.pid], "VmRSS"))
        finally:
            os.killpg(proc.pid, 9)
            proc.wait()
            proc.stdout.close()

    def test_stop_ends_the_whole_group_and_clears_the_pids_file(self):
        with tempfile.NamedTemporaryFile("r") as pids_file:
            procs = driver.Processes(pids_file.name)
            # The orphaned sleep stands for quayhook's cloudflared, which outlives its parent.
            proc = procs.start(["sh", "-c", "sleep 30 & echo started; wait"], stdout=subprocess.PIPE)
            self.assertEqual(read_line(proc.stdout), b"started\n")
            self.assertEqual(pids_file.read().split(), [str(proc.pid)])
            procs.stop_all()
            # Every holder of the pipe, the sleep included, is gone once it reads end of file.
            self.assertEqual(read_line(proc.stdout), b"")
            proc.stdout.close()
            pids_file.seek(0)
            self.assertEqual(pids_file.read(), "")


if __name__ == "__main__":
    unittest.main()
