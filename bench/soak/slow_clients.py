#!/usr/bin/env python3
"""Slow-client test against a running Lopak: clients that trickle their request head.

A normal client requests a small file in a loop on one keep-alive connection (in a process of
its own) the whole time. After a baseline without load, --slow connections open and send
their request head one byte every --interval seconds (a few of them, --quick, every
--quick-interval seconds); every head is far longer than the bytes that fit in the head limit,
so none completes. Measured: the normal client's latency without and with the slow clients,
and for each slow client the time from its first byte to the server's close. Loopback only,
bounded in time (about 40 s). Exits 1 when a check fails.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak_tools import fd_count, latency_summary, ms, rss_kib  # noqa: E402


def normal_client(host, port, pause, ready, stop, results):
    """GET /small.txt in a loop; reports (start time, latency) pairs and its errors."""
    request = f"GET /small.txt HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    timings, errors = [], []
    sock = None
    first = True
    while not stop.is_set():
        try:
            if sock is None:
                sock = socket.create_connection((host, port), timeout=10)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            began = time.monotonic()
            sock.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed before the head")
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(rest) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed in the body")
                rest += chunk
            timings.append((began, time.monotonic() - began))
            if status != 200:
                errors.append(f"status {status}")
            if first:
                ready.set()
                first = False
        except OSError as error:
            errors.append(repr(error))
            if sock is not None:
                sock.close()
            sock = None
        time.sleep(pause)
    if sock is not None:
        sock.close()
    results.put({"timings": timings, "errors": errors})


class Slow:
    __slots__ = ("index", "interval", "first_byte", "closed", "how", "sent", "received")

    def __init__(self, index, interval):
        self.index = index
        self.interval = interval
        self.first_byte = None
        self.closed = None
        self.how = "not closed"
        self.sent = 0
        self.received = b""


async def watch_close(reader, slow):
    """Completes when the server ends the connection; notes when and how."""
    try:
        while True:
            data = await reader.read(4096)
            if not data:
                slow.closed, slow.how = time.monotonic(), "eof"
                return
            slow.received += data
            slow.how = "answered"
    except OSError as error:
        slow.closed, slow.how = time.monotonic(), type(error).__name__


async def trickle(slow, reader, writer, head, start_delay, limit):
    await asyncio.sleep(start_delay)
    closed = asyncio.ensure_future(watch_close(reader, slow))
    try:
        for position in range(len(head)):
            if closed.done():
                break
            try:
                writer.write(head[position:position + 1])
                await writer.drain()
            except OSError:
                break
            slow.sent += 1
            if slow.first_byte is None:
                slow.first_byte = time.monotonic()
            try:
                await asyncio.wait_for(asyncio.shield(closed), slow.interval)
                break
            except asyncio.TimeoutError:
                pass
            if time.monotonic() - slow.first_byte > limit:
                break
        if not closed.done():
            # Past the last byte or a failed write: wait for the close, within the limit.
            left = limit - (time.monotonic() - (slow.first_byte or time.monotonic()))
            try:
                await asyncio.wait_for(asyncio.shield(closed), max(0.1, left))
            except asyncio.TimeoutError:
                pass
    finally:
        closed.cancel()
        writer.close()


async def run_slow(args, groups):
    pad = "a" * args.pad
    head = (f"GET /small.txt HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
            f"X-Slow: {pad}\r\n\r\n").encode()
    slows = []
    for interval, count in groups:
        slows += [Slow(len(slows) + i, interval) for i in range(count)]
    connections = []
    connect_errors = []
    for chunk in range(0, len(slows), 100):
        opened = await asyncio.gather(
            *(asyncio.open_connection(args.host, args.port) for _ in slows[chunk:chunk + 100]),
            return_exceptions=True)
        connections += opened
    tasks = []
    limit = args.head_timeout + 15
    for slow, opened in zip(slows, connections):
        if isinstance(opened, BaseException):
            connect_errors.append(repr(opened))
            slow.how = "connect failed"
            continue
        reader, writer = opened
        # First bytes spread over one interval, so the sends (and the closes) are spread too.
        delay = slow.interval * (slow.index % 100) / 100
        tasks.append(trickle(slow, reader, writer, head, delay, limit))
    samples = []

    async def sample():
        while True:
            samples.append((time.monotonic(), rss_kib(args.pid), fd_count(args.pid)))
            await asyncio.sleep(1)
    sampler = asyncio.ensure_future(sample())
    await asyncio.gather(*tasks)
    sampler.cancel()
    return slows, connect_errors, samples, len(head)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True, help="the server's process id")
    parser.add_argument("--slow", type=int, default=500, help="slow connections in all")
    parser.add_argument("--interval", type=float, default=3.0, help="seconds between bytes")
    parser.add_argument("--quick", type=int, default=20,
                        help="of the slow connections, these send a byte every --quick-interval")
    parser.add_argument("--quick-interval", type=float, default=0.25)
    parser.add_argument("--pad", type=int, default=400, help="length of the padding header value")
    parser.add_argument("--head-timeout", type=float, default=30.0)
    parser.add_argument("--baseline", type=float, default=5.0, help="seconds without slow clients")
    parser.add_argument("--pause", type=float, default=0.01, help="normal client's pause")
    parser.add_argument("--max-latency-ms", type=float, default=100.0)
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    if not args.host.startswith("127.") and args.host not in ("localhost", "::1"):
        sys.exit("loopback addresses only")
    quick = min(args.quick, args.slow)
    groups = [(args.interval, args.slow - quick), (args.quick_interval, quick)]
    if args.pad * args.quick_interval < args.head_timeout * 2:
        sys.exit("the padding is too short: a quick head would complete")

    fds_idle = fd_count(args.pid)
    rss_idle = rss_kib(args.pid)
    ready, stop, results = multiprocessing.Event(), multiprocessing.Event(), multiprocessing.Queue()
    normal = multiprocessing.Process(target=normal_client,
                                     args=(args.host, args.port, args.pause, ready, stop, results))
    normal.start()
    if not ready.wait(20):
        stop.set()
        normal.join(5)
        sys.exit("the normal client got no answer")
    baseline_from = time.monotonic()
    time.sleep(args.baseline)
    baseline_to = time.monotonic()
    fds_before = fd_count(args.pid)  # the normal client's connection is open
    print(f"server pid {args.pid}: {fds_idle} descriptors idle, {fds_before} with the normal "
          f"client; VmRSS {rss_idle} KiB")
    print(f"{args.slow} slow clients: {args.slow - quick} send a byte every {args.interval} s, "
          f"{quick} every {args.quick_interval} s")

    slows, connect_errors, samples, head_length = asyncio.run(run_slow(args, groups))
    slow_to = time.monotonic()
    fds_after = fd_count(args.pid)
    while fds_after is not None and fds_after > fds_before and time.monotonic() - slow_to < 10:
        time.sleep(0.1)
        fds_after = fd_count(args.pid)
    fds_back_seconds = time.monotonic() - slow_to
    time.sleep(1)
    stop.set()
    normal_result = results.get(timeout=30)
    normal.join(10)

    firsts = [s.first_byte for s in slows if s.first_byte is not None]
    slow_from = min(firsts) if firsts else slow_to
    closes = [s.closed for s in slows if s.closed is not None]
    last_close = max(closes) if closes else slow_to
    timings = normal_result["timings"]
    without = [t for began, t in timings if baseline_from <= began < baseline_to]
    with_slow = [t for began, t in timings if slow_from <= began <= last_close]
    around_close = [t for began, t in timings
                    if closes and min(closes) - 1 <= began <= last_close + 1]
    rss_peak = max((s[1] for s in samples if s[1] is not None), default=None)
    fds_peak = max((s[2] for s in samples if s[2] is not None), default=None)

    print()
    report = {"slow": args.slow, "groups": [], "normal": {}, "connect_errors": connect_errors}
    for name, values in (("without slow clients", without), ("with slow clients", with_slow),
                         ("around the closes", around_close)):
        count, p50, p99, top = latency_summary(values)
        report["normal"][name] = {"requests": count, "p50_ms": p50, "p99_ms": p99, "max_ms": top}
        print(f"normal client, {name:22}: {count:5d} requests, median {ms(p50)} ms, "
              f"p99 {ms(p99)} ms, max {ms(top)} ms")
    if with_slow:
        began, worst = max(((b, t) for b, t in timings if slow_from <= b <= last_close),
                           key=lambda pair: pair[1])
        report["normal"]["with slow clients"]["max_at_s"] = began - slow_from
        print(f"normal client's slowest request with slow clients: {worst * 1000:.1f} ms, "
              f"{began - slow_from:.1f} s after the first slow byte")
    print(f"normal client errors: {len(normal_result['errors'])} "
          f"{normal_result['errors'][:3] if normal_result['errors'] else ''}")

    failures = []
    low, high = args.head_timeout - 0.5, args.head_timeout + 1.5
    for interval, count in groups:
        if count == 0:
            continue
        group = [s for s in slows if s.interval == interval]
        times = sorted(s.closed - s.first_byte for s in group
                       if s.closed is not None and s.first_byte is not None)
        hows = {}
        for s in group:
            hows[s.how] = hows.get(s.how, 0) + 1
        sent = sorted(s.sent for s in group)
        answered = sum(1 for s in group if s.received)
        entry = {"interval_s": interval, "connections": count, "closed": len(times),
                 "close_min_s": times[0] if times else None,
                 "close_median_s": times[len(times) // 2] if times else None,
                 "close_max_s": times[-1] if times else None, "how": hows,
                 "bytes_sent_min": sent[0], "bytes_sent_max": sent[-1],
                 "head_bytes": head_length, "got_answer_bytes": answered}
        report["groups"].append(entry)
        if times:
            print(f"slow, a byte every {interval} s: {len(times)}/{count} closed by the server, "
                  f"first byte to close min {times[0]:.2f} s, median {times[len(times) // 2]:.2f} s, "
                  f"max {times[-1]:.2f} s; {sent[0]}-{sent[-1]} of {head_length} head bytes sent; "
                  f"ended by {hows}; {answered} got answer bytes")
        else:
            print(f"slow, a byte every {interval} s: none closed ({hows})")
        if len(times) != count:
            failures.append(f"{count - len(times)} slow clients (every {interval} s) not closed")
        if times and (times[0] < low or times[-1] > high):
            failures.append(f"close times {times[0]:.2f}-{times[-1]:.2f} s outside {low}-{high} s")
    print(f"server during the slow phase: VmRSS peak {rss_peak} KiB, descriptors peak {fds_peak}")
    print(f"descriptors: before {fds_before}, after the slow clients {fds_after} "
          f"({fds_back_seconds:.1f} s after the last one ended)")

    top = report["normal"]["with slow clients"]["max_ms"]
    if top is None or top >= args.max_latency_ms:
        failures.append(f"normal client's max latency {ms(top)} ms with slow clients "
                        f"(limit {args.max_latency_ms:.0f} ms)")
    if normal_result["errors"]:
        failures.append(f"{len(normal_result['errors'])} normal client errors")
    if connect_errors:
        failures.append(f"{len(connect_errors)} slow connections could not be opened")
    if fds_after is None or fds_after > fds_before:
        failures.append(f"descriptors not back to {fds_before} (now {fds_after})")
    print("RESULT: " + ("pass" if not failures else "FAIL: " + "; ".join(failures)))
    report.update({"rss_kib": {"idle": rss_idle, "peak": rss_peak},
                   "fds": {"idle": fds_idle, "before": fds_before, "peak": fds_peak,
                           "after": fds_after, "back_after_s": fds_back_seconds},
                   "failures": failures})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
