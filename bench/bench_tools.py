#!/usr/bin/env python3
"""Helpers for bench/run.sh (Python 3 standard library only).

Subcommands:
  free-port                         print a free loopback TCP port
  wait-port PORT [TIMEOUT]          wait until 127.0.0.1:PORT accepts a connection
  nginx-conf DIR ROOT PORT          write DIR/nginx.conf serving ROOT on 127.0.0.1:PORT
  pids PID                          print PID and its child processes (nginx master and workers)
  cpu-ticks PID...                  print the user+system CPU seconds used so far by these processes
  sample-rss PID OUT                sample VmRSS every 100 ms until SIGTERM or PID ends;
                                    write "PEAK_KIB END_KIB SAMPLES" to OUT
  startup KIND RUNS ...             start a server RUNS times, time exec to first connect
  hold-connections PID PORT PATH N  open N keep-alive connections, one GET each, keep them open
  median VALUE...                   print the median
"""

import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_port(port, timeout, process=None):
    """Polls a connect to the port; returns the monotonic time of the first success or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return None
        if can_connect(port):
            return time.monotonic()
        time.sleep(0.0005)
    return None


def nginx_conf(directory, root, port):
    """The peer's configuration: every path it writes lies in `directory`, nothing of /etc/nginx."""
    d = os.path.abspath(directory)
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    text = f"""daemon off;
worker_processes auto;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{
    worker_connections 4096;
}}
http {{
    access_log {d}/access.log;
    sendfile on;
    tcp_nopush on;
    # Lopak keeps a connection open for any number of requests; nginx would close it after 1000.
    keepalive_requests 100000000;
    default_type application/octet-stream;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {os.path.abspath(root)};
    }}
}}
"""
    path = os.path.join(d, "nginx.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def child_pids(pid):
    children = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(name))
    return children


def process_tree(pid):
    return [pid] + child_pids(pid)


def cpu_seconds(pids):
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime (all threads)
        except OSError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def status_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def pss_kib(pids):
    """Sum of proportional set sizes: shared pages of the nginx processes counted once."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def sample_rss(pid, out):
    stop = False

    def on_term(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)
    peak, last, count = 0, 0, 0
    while not stop:
        value = status_kib(pid)
        if value is None:
            break
        peak, last, count = max(peak, value), value, count + 1
        time.sleep(0.1)
    with open(out, "w") as f:
        f.write(f"{peak} {last} {count}\n")


def start_server(kind, binary, root, port, workdir):
    if kind == "lopak":
        args = [binary, "--urls", f"http://127.0.0.1:{port}/", "--root", root]
    else:
        conf = nginx_conf(workdir, root, port)
        args = [binary, "-p", workdir, "-e", os.path.join(workdir, "error.log"), "-c", conf]
    console = open(os.path.join(workdir, f"{kind}-console.log"), "ab")
    started = time.monotonic()
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=console, stderr=console)
    console.close()
    return process, started


def stop_server(process):
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def startup(kind, runs, binary, root, idle_wait=0.5):
    """Prints the median start-up time in ms and the median idle memory in KiB."""
    times, idle = [], []
    with tempfile.TemporaryDirectory(prefix=f"bench-start-{kind}-") as workdir:
        for _ in range(runs):
            port = free_port()
            process, started = start_server(kind, binary, root, port, workdir)
            ready = wait_port(port, 10, process)
            if ready is None:
                stop_server(process)
                sys.exit(f"{kind} did not start (see {workdir})")
            times.append((ready - started) * 1000)
            time.sleep(idle_wait)
            if kind == "lopak":
                idle.append(status_kib(process.pid))
            else:
                idle.append(pss_kib(process_tree(process.pid)))
            stop_server(process)
    print(f"{statistics.median(times):.1f} {statistics.median(idle)} "
          + " ".join(f"{t:.1f}" for t in times))


def read_response(sock):
    """Reads one answer with a Content-Length; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("connection closed before the answer's head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("connection closed inside the body")
        body += chunk
    return int(head.split()[1])


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def memory_of(pid, nginx):
    return sum(status_kib(p) or 0 for p in process_tree(pid)) if nginx else status_kib(pid)


def hold_connections(pid, port, path, count, nginx=False, settle=1.0):
    """Prints: idle KiB, KiB with the connections open, difference, connections still open."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    time.sleep(settle)
    before = memory_of(pid, nginx)
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            socks.append(s)
            s.sendall(request)
            status = read_response(s)
            if status != 200:
                sys.exit(f"answer {status} to {path}")
        time.sleep(settle)
        after = memory_of(pid, nginx)
        open_count = sum(1 for s in socks if still_open(s))
    finally:
        for s in socks:
            s.close()
    print(f"{before} {after} {after - before} {open_count}")


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "free-port":
        print(free_port())
    elif command == "wait-port":
        if wait_port(int(args[0]), float(args[1]) if len(args) > 1 else 20) is None:
            sys.exit(1)
    elif command == "nginx-conf":
        print(nginx_conf(args[0], args[1], int(args[2])))
    elif command == "pids":
        print(" ".join(str(p) for p in process_tree(int(args[0]))))
    elif command == "cpu-ticks":
        print(f"{cpu_seconds([int(a) for a in args]):.2f}")
    elif command == "sample-rss":
        sample_rss(int(args[0]), args[1])
    elif command == "startup":
        startup(args[0], int(args[1]), args[2], args[3])
    elif command == "hold-connections":
        hold_connections(int(args[0]), int(args[1]), args[2], int(args[3]),
                         nginx=len(args) > 4 and args[4] == "nginx")
    elif command == "median":
        print(statistics.median(float(a) for a in args))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
