#!/usr/bin/env python3
"""Load and soak driver: many keep-alive connections of mixed requests against a running Lopak.

Loopback only. The load lasts --duration seconds and then stops by itself; every connection
closes at the end. The server's VmRSS and descriptor count are sampled every second. Exits 1
when a check fails: an unexpected status or body, a connection error, memory at the end more
than 10 % away from the warm-up value, or descriptors not back to the baseline after the
clients have closed.
"""

import argparse
import asyncio
import io
import json
import multiprocessing
import os
import random
import re
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak_tools import build_request, cpu_seconds, fd_count, latency_summary, ms, read_response, rss_kib  # noqa: E402

# Share of each request kind; "own" is the connection's PUT, GET, DELETE cycle in its subfolder.
MIX = [("get_small", 24), ("get_big", 1), ("head", 10), ("range", 20), ("listing", 10),
       ("own", 26), ("zip", 9)]
EXPECTED = {"get_small": 200, "get_big": 200, "head": 200, "range": 206, "listing": 200,
            "put": 200, "get_own": 200, "delete": 200, "zip": 200}
KINDS = list(EXPECTED)
REQUEST_TIMEOUT = 30.0
CONNECT_TRIES = 5
SAMPLE_LIMIT = 5  # example messages kept per kind of failure


class Fixture:
    """What the answers must hold, read from the served folder."""

    def __init__(self, root):
        with open(os.path.join(root, "small.txt"), "rb") as f:
            self.small = f.read()
        with open(os.path.join(root, "big.bin"), "rb") as f:
            self.big = f.read()
        self.listed = sorted(os.listdir(os.path.join(root, "many")))
        zip_root = os.path.join(root, "zipme")
        self.zip_names = set()
        for folder, _, files in os.walk(zip_root):
            for name in files:
                self.zip_names.add(os.path.relpath(os.path.join(folder, name), root))


class Stats:
    def __init__(self):
        self.requests = {k: 0 for k in KINDS}
        self.unexpected_status = {k: 0 for k in KINDS}
        self.bad_body = {k: 0 for k in KINDS}
        self.latencies = {k: [] for k in KINDS}
        self.connection_errors = 0
        self.connect_failures = 0
        self.samples = []

    def note(self, text):
        if len(self.samples) < SAMPLE_LIMIT * 4:
            self.samples.append(text)

    def as_dict(self):
        return {"requests": self.requests, "unexpected_status": self.unexpected_status,
                "bad_body": self.bad_body, "latencies": self.latencies,
                "connection_errors": self.connection_errors,
                "connect_failures": self.connect_failures, "samples": self.samples}


class Client:
    """One keep-alive connection with its own subfolder /w/cN/."""

    def __init__(self, cid, args, fixture, stats):
        self.cid = cid
        self.args = args
        self.fixture = fixture
        self.stats = stats
        self.host = f"{args.host}:{args.port}"
        self.rng = random.Random(cid)
        self.own_path = f"/w/c{cid}/f.txt"
        self.own_step = 0
        self.own_body = b""
        self.reader = None
        self.writer = None

    async def connect(self):
        for attempt in range(CONNECT_TRIES):
            try:
                self.reader, self.writer = await asyncio.wait_for(
                    asyncio.open_connection(self.args.host, self.args.port), REQUEST_TIMEOUT)
                return True
            except (OSError, asyncio.TimeoutError) as error:
                self.stats.connect_failures += 1
                self.stats.note(f"connect c{self.cid}: {error!r}")
                await asyncio.sleep(0.1 * (attempt + 1))
        return False

    def close(self):
        if self.writer is not None:
            self.writer.close()
            self.writer = None

    def pick(self):
        kind = self.rng.choices([k for k, _ in MIX], [w for _, w in MIX])[0]
        if kind == "own":
            kind = ("put", "get_own", "delete")[self.own_step]
            self.own_step = (self.own_step + 1) % 3
        return kind

    def make(self, kind):
        """The request bytes and a check(response) -> error text or None."""
        fx = self.fixture
        if kind == "get_small":
            return build_request("GET", "/small.txt", self.host), \
                lambda r: None if r.body == fx.small else "body differs"
        if kind == "get_big":
            return build_request("GET", "/big.bin", self.host), \
                lambda r: None if r.body == fx.big else f"body of {len(r.body)} bytes differs"
        if kind == "head":
            size = str(len(fx.big))
            return build_request("HEAD", "/big.bin", self.host), \
                lambda r: None if r.headers.get("content-length") == size else \
                f"content-length {r.headers.get('content-length')}"
        if kind == "range":
            start = self.rng.randrange(len(fx.big))
            end = min(len(fx.big) - 1, start + self.rng.randrange(1, 65536))
            want = f"bytes {start}-{end}/{len(fx.big)}"

            def check_range(r):
                if r.headers.get("content-range") != want:
                    return f"content-range {r.headers.get('content-range')!r}, want {want!r}"
                return None if r.body == fx.big[start:end + 1] else "range bytes differ"
            return build_request("GET", "/big.bin", self.host,
                                 [("Range", f"bytes={start}-{end}")]), check_range
        if kind == "listing":
            def check_listing(r):
                # The text answer puts a CR LF of its own ahead of the listing's two.
                lines = r.body.decode("utf-8", "replace").lstrip("\r\n").split("\n")
                if "Index of /many/" not in lines[0]:
                    return f"heading {lines[0][:60]!r}"
                names = sorted(line.split("  ")[-1] for line in lines[1:] if line)
                return None if names == fx.listed else f"{len(names)} rows"
            return build_request("GET", "/many/", self.host), check_listing
        if kind == "put":
            self.own_body = os.urandom(self.rng.randrange(1, 4096))
            text = f"Upload success: {self.own_path}"
            return build_request("PUT", self.own_path, self.host, body=self.own_body), \
                lambda r: None if r.body.strip() == text.encode() else f"body {r.body[:60]!r}"
        if kind == "get_own":
            expected = self.own_body
            return build_request("GET", self.own_path, self.host), \
                lambda r: None if r.body == expected else "uploaded bytes differ"
        if kind == "delete":
            text = f"Delete success: {self.own_path}"
            return build_request("DELETE", self.own_path, self.host), \
                lambda r: None if r.body.strip() == text.encode() else f"body {r.body[:60]!r}"
        if kind == "zip":
            def check_zip(r):
                if r.headers.get("content-type") != "application/zip":
                    return f"content-type {r.headers.get('content-type')!r}"
                try:
                    with zipfile.ZipFile(io.BytesIO(r.body)) as archive:
                        if set(archive.namelist()) != fx.zip_names:
                            return f"entries {sorted(archive.namelist())}"
                        bad = archive.testzip()
                        return None if bad is None else f"bad entry {bad}"
                except zipfile.BadZipFile as error:
                    return f"bad archive: {error}"
            return build_request("GET", "/zipme/?zip", self.host), check_zip
        raise ValueError(kind)

    async def exchange(self, kind):
        request, check = self.make(kind)
        began = time.monotonic()
        self.writer.write(request)
        await self.writer.drain()
        response = await read_response(self.reader, head_only=(kind == "head"))
        return time.monotonic() - began, response, check

    async def run(self, deadline):
        while time.monotonic() < deadline:
            if self.writer is None and not await self.connect():
                return
            kind = self.pick()
            try:
                took, response, check = await asyncio.wait_for(self.exchange(kind), REQUEST_TIMEOUT)
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError,
                    asyncio.LimitOverrunError, ValueError) as error:
                self.stats.connection_errors += 1
                self.stats.note(f"{kind} c{self.cid}: {error!r}")
                self.close()
                # The cycle starts again after a broken PUT, GET or DELETE.
                self.own_step = 0 if kind in ("put", "get_own", "delete") else self.own_step
                continue
            self.stats.requests[kind] += 1
            self.stats.latencies[kind].append(took)
            if response.status != EXPECTED[kind]:
                self.stats.unexpected_status[kind] += 1
                self.stats.note(f"{kind} c{self.cid}: status {response.status} "
                                f"{response.body[:80]!r}")
            else:
                problem = check(response)
                if problem:
                    self.stats.bad_body[kind] += 1
                    self.stats.note(f"{kind} c{self.cid}: {problem}")
            if response.headers.get("connection", "").lower() == "close":
                self.stats.connection_errors += 1
                self.stats.note(f"{kind} c{self.cid}: server closed the keep-alive connection")
                self.close()


async def worker_main(ids, args, ready, go, results):
    fixture = Fixture(args.root)
    stats = Stats()
    clients = [Client(cid, args, fixture, stats) for cid in ids]
    await asyncio.gather(*(c.connect() for c in clients))
    ready.put(len([c for c in clients if c.writer is not None]))
    loop = asyncio.get_running_loop()
    deadline = await loop.run_in_executor(None, go.get)
    await asyncio.gather(*(c.run(deadline) for c in clients))
    for c in clients:
        c.close()
    await asyncio.sleep(0.2)  # lets the transports finish closing
    results.put(stats.as_dict())


def worker(ids, args, ready, go, results):
    asyncio.run(worker_main(ids, args, ready, go, results))


def merge(parts):
    total = Stats()
    for part in parts:
        for k in KINDS:
            total.requests[k] += part["requests"][k]
            total.unexpected_status[k] += part["unexpected_status"][k]
            total.bad_body[k] += part["bad_body"][k]
            total.latencies[k].extend(part["latencies"][k])
        total.connection_errors += part["connection_errors"]
        total.connect_failures += part["connect_failures"]
        total.samples.extend(part["samples"][:SAMPLE_LIMIT])
    return total


def count_log_lines(path):
    """Request log lines and "Output aborted" lines in the server's console file."""
    if not path:
        return None, None
    pattern = re.compile(rb"^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] - ")
    requests = aborted = 0
    with open(path, "rb") as f:
        for line in f:
            if pattern.match(line):
                requests += 1
            elif line.startswith(b"Output aborted"):
                aborted += 1
    return requests, aborted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True, help="the server's process id")
    parser.add_argument("--root", required=True, help="the served folder (fixture)")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--duration", type=float, default=60.0)
    parser.add_argument("--warmup", type=float, default=10.0)
    parser.add_argument("--workers", type=int, default=max(2, min(8, (os.cpu_count() or 4) // 2)))
    parser.add_argument("--console", help="the server's console file, to count its log lines")
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    if not args.host.startswith("127.") and args.host not in ("localhost", "::1"):
        sys.exit("loopback addresses only")
    if args.duration < args.warmup + 1:
        sys.exit("the duration must be longer than the warm-up")

    rss_start = rss_kib(args.pid)
    fds_before = fd_count(args.pid)
    print(f"server pid {args.pid}: VmRSS {rss_start} KiB, {fds_before} descriptors before the load")

    ready, go, results = multiprocessing.Queue(), multiprocessing.Queue(), multiprocessing.Queue()
    slices = [list(range(i, args.connections, args.workers)) for i in range(args.workers)]
    processes = [multiprocessing.Process(target=worker, args=(s, args, ready, go, results))
                 for s in slices]
    for p in processes:
        p.start()
    connected = sum(ready.get(timeout=120) for _ in processes)
    fds_loaded = fd_count(args.pid)
    rss_connected = rss_kib(args.pid)
    print(f"{connected} connections open; server descriptors {fds_loaded}, VmRSS {rss_connected} KiB")

    start = time.monotonic()
    cpu_start = cpu_seconds(args.pid)
    deadline = start + args.duration
    for _ in processes:
        go.put(deadline)
    samples = []  # (seconds since start, VmRSS KiB, descriptors)
    rss_warm = None
    next_tick = start + 1
    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        time.sleep(max(0.0, min(next_tick, deadline) - now))
        if time.monotonic() < next_tick - 0.001:
            continue
        t = round(next_tick - start)
        next_tick += 1
        rss, fds = rss_kib(args.pid), fd_count(args.pid)
        samples.append((t, rss, fds))
        if rss_warm is None and t >= args.warmup:
            rss_warm = rss
        if t % 10 == 0:
            print(f"  t={t:3d}s VmRSS {rss} KiB, descriptors {fds}", flush=True)
    rss_end = rss_kib(args.pid)
    cpu_end = cpu_seconds(args.pid)
    server_cores = None if cpu_end is None else (cpu_end - cpu_start) / (time.monotonic() - start)
    fds_end_load = fd_count(args.pid)
    samples.append((round(time.monotonic() - start, 1), rss_end, fds_end_load))
    rss_peak = max(s[1] for s in samples if s[1] is not None)

    parts = [results.get(timeout=REQUEST_TIMEOUT + 60) for _ in processes]
    for p in processes:
        p.join()
    closed_at = time.monotonic()
    fds_after = fd_count(args.pid)
    while fds_after is not None and fds_after > fds_before and time.monotonic() - closed_at < 10:
        time.sleep(0.1)
        fds_after = fd_count(args.pid)
    fds_back_seconds = time.monotonic() - closed_at
    rss_after = rss_kib(args.pid)
    alive = rss_after is not None

    total = merge(parts)
    elapsed = args.duration
    requests = sum(total.requests.values())
    unexpected = sum(total.unexpected_status.values())
    bad = sum(total.bad_body.values())
    errors = total.connection_errors + total.connect_failures
    growth = None if not rss_warm else (rss_end - rss_warm) / rss_warm
    log_requests, aborted = count_log_lines(args.console)

    print()
    print(f"Load: {connected} keep-alive connections, {elapsed:.0f} s, {args.workers} client processes")
    print(f"{'kind':10} {'requests':>9} {'status':>6} {'unexp.':>6} {'badbody':>7} "
          f"{'p50 ms':>7} {'p99 ms':>7} {'max ms':>8}")
    per_kind = {}
    for k in KINDS:
        count, p50, p99, top = latency_summary(total.latencies[k])
        per_kind[k] = {"requests": total.requests[k], "expected_status": EXPECTED[k],
                       "unexpected_status": total.unexpected_status[k],
                       "bad_body": total.bad_body[k], "p50_ms": p50, "p99_ms": p99, "max_ms": top}
        print(f"{k:10} {total.requests[k]:9d} {EXPECTED[k]:6d} {total.unexpected_status[k]:6d} "
              f"{total.bad_body[k]:7d} {ms(p50):>7} {ms(p99):>7} {ms(top):>8}")
    print(f"total      {requests:9d}  ({requests / elapsed:.0f} req/s; server CPU "
          f"{'-' if server_cores is None else f'{server_cores:.1f}'} cores, "
          f"load average {open('/proc/loadavg').read().split()[0]})")
    print(f"unexpected statuses {unexpected}, wrong bodies {bad}, connection errors "
          f"{total.connection_errors}, failed connects {total.connect_failures}")
    for text in total.samples:
        print("  " + text)
    if log_requests is not None:
        print(f"server log: {log_requests} request lines, {aborted} 'Output aborted' lines")
    print(f"VmRSS KiB: start {rss_start}, connected {rss_connected}, warm-up ({args.warmup:.0f} s) "
          f"{rss_warm}, end {rss_end}, peak {rss_peak}, after close {rss_after}; "
          f"end vs warm-up {growth * 100:+.1f} %" if growth is not None else "no warm-up sample")
    print(f"descriptors: before {fds_before}, under load {fds_end_load}, after close {fds_after} "
          f"({fds_back_seconds:.1f} s after the clients closed)")

    failures = []
    if connected != args.connections:
        failures.append(f"only {connected} of {args.connections} connections opened")
    if unexpected:
        failures.append(f"{unexpected} unexpected statuses")
    if bad:
        failures.append(f"{bad} wrong bodies")
    if errors:
        failures.append(f"{errors} connection errors")
    if growth is None or abs(growth) > 0.10:
        failures.append("memory at the end not within 10 % of the warm-up value")
    if fds_after is None or fds_after > fds_before:
        failures.append(f"descriptors not back to {fds_before} (now {fds_after})")
    if log_requests is not None and log_requests != requests:
        failures.append(f"server logged {log_requests} requests, clients completed {requests}")
    if not alive:
        failures.append("the server is gone")
    print("RESULT: " + ("pass" if not failures else "FAIL: " + "; ".join(failures)))

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"connections": connected, "duration_s": elapsed, "workers": args.workers,
                       "requests": requests, "requests_per_s": requests / elapsed,
                       "server_cpu_cores": server_cores,
                       "per_kind": per_kind, "unexpected_status": unexpected, "bad_body": bad,
                       "connection_errors": total.connection_errors,
                       "connect_failures": total.connect_failures, "error_samples": total.samples,
                       "rss_kib": {"start": rss_start, "connected": rss_connected,
                                   "warmup": rss_warm, "end": rss_end, "peak": rss_peak,
                                   "after_close": rss_after},
                       "rss_growth": growth,
                       "fds": {"before": fds_before, "under_load": fds_end_load,
                               "after_close": fds_after, "back_after_s": fds_back_seconds},
                       "server_log_requests": log_requests, "output_aborted": aborted,
                       "samples": samples, "failures": failures}, f, indent=1)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
