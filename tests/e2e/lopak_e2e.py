"""Shared fixture for the end-to-end tests: the real binary on a free loopback port."""

import atexit
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("LOPAK_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "lopak")


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "WARNING: ThreadSanitizer", "runtime error:")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LopakServer:
    """One running server. `args` are extra command-line options; --urls is added unless given."""

    def __init__(self, root, args=(), stdin=subprocess.DEVNULL, host="127.0.0.1"):
        self.root = root
        self.host = host
        console_dir = tempfile.mkdtemp(prefix="lopak-console-")
        atexit.register(shutil.rmtree, console_dir, True)
        self.console_path = os.path.join(console_dir, "out")
        args = list(args)
        for _ in range(20):
            self.port = free_port()
            full = [BINARY]
            if "--urls" not in args:
                full += ["--urls", f"http://{host}:{self.port}/"]
            if "--root" not in args:
                full += ["--root", root]
            full += args
            self._out = open(self.console_path, "wb")
            self._err = open(self.console_path + ".err", "wb")
            self.process = subprocess.Popen(full, stdin=stdin, stdout=self._out, stderr=self._err)
            if self._wait_ready():
                return
            self.stop()
        raise RuntimeError("server did not start: " + self.stderr())

    def _wait_ready(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.01)
        return False

    def url(self, path="/"):
        return f"http://{self.host}:{self.port}{path}"

    def connect(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=10):
        """One request on a new connection; returns (status, headers dict lower-cased, body)."""
        conn = self.connect(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def raw(self, data, timeout=5, until_close=True):
        """Sends raw bytes; returns everything read until the server closes (or the timeout)."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as s:
            s.sendall(data)
            return read_all(s, timeout) if until_close else s.recv(65536)

    def console(self):
        with open(self.console_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_console(self, needle, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.console()
            if needle in text:
                return text
            time.sleep(0.02)
        return self.console()

    def stderr(self):
        with open(self.console_path + ".err", "rb") as f:
            return f.read().decode("utf-8", "replace")

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._out.close()
        self._err.close()
        # A sanitizer build reports memory, undefined-behaviour and data-race faults on standard
        # error; any such report fails the test that ran the server.
        report = self.stderr()
        for marker in SANITIZER_MARKERS:
            if marker in report:
                start = report.index(marker)
                raise AssertionError("sanitizer report from the server:\n" + report[start:start + 4000])


def read_all(sock, timeout=5):
    sock.settimeout(timeout)
    chunks = []
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except socket.timeout:
        pass
    return b"".join(chunks)


def read_response(sock, timeout=5):
    """Reads one HTTP response from a raw socket; returns (status, headers, body, rest)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed before the head: %r" % data)
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = b""
    if "content-length" in headers:
        need = int(headers["content-length"])
        while len(rest) < need:
            chunk = sock.recv(65536)
            if not chunk:
                raise EOFError("short body")
            rest += chunk
        body, rest = rest[:need], rest[need:]
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                chunk = sock.recv(65536)
                if not chunk:
                    raise EOFError("short chunk")
                rest += chunk
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
    return status, headers, body, rest


class ServerTestCase(unittest.TestCase):
    """A fresh temporary root per test class; `server_args` are extra options."""

    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lopak-root-")
        cls.populate(cls.root)
        cls.server = LopakServer(cls.root, cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def populate(cls, root):
        pass

    def write(self, relative, data=b""):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path


def exchange(server, method, path, body=None, headers=None, timeout=10):
    """Like LopakServer.request, but the headers are (name, value) pairs in the order received,
    repeated names kept."""
    conn = server.connect(timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def wait_until(predicate, timeout=10):
    """Polls predicate until it holds or the timeout passes; returns whether it held."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


_settle_count = 0


def settled_console(server, timeout=10):
    """The console once every line of the requests answered so far is written: console lines
    are written in order by a thread of their own, so a marker request's log line comes after
    them."""
    global _settle_count
    _settle_count += 1
    marker = f"/settle-marker-{_settle_count}"
    server.request("GET", marker)
    return server.wait_console(server.url(marker) + "\n", timeout)


class BufferedSocket:
    """A socket whose reads first return bytes already received (the `rest` of read_response),
    so that several responses can be read in turn from one connection."""

    def __init__(self, sock, data=b""):
        self.sock, self.data = sock, data

    def settimeout(self, timeout):
        self.sock.settimeout(timeout)

    def recv(self, size):
        if self.data:
            data, self.data = self.data[:size], self.data[size:]
            return data
        return self.sock.recv(size)

    def sendall(self, data):
        self.sock.sendall(data)


def read_responses(sock, count, timeout=5):
    """Reads `count` responses in turn; returns ([(status, headers, body)], bytes left over)."""
    reader = sock if isinstance(sock, BufferedSocket) else BufferedSocket(sock)
    answers = []
    for _ in range(count):
        status, headers, body, rest = read_response(reader, timeout)
        answers.append((status, headers, body))
        reader.data = rest + reader.data
    return answers, reader.data


def read_until(sock, done, timeout=10):
    """Reads until done(bytes so far) holds or the server ends the connection (a reset counts
    as an end); returns (bytes, whether the connection ended). A timeout raises."""
    sock.settimeout(timeout)
    data = bytearray()
    try:
        while not done(data):
            chunk = sock.recv(1 << 20)
            if not chunk:
                return bytes(data), True
            data += chunk
    except ConnectionResetError:
        return bytes(data), True
    return bytes(data), False


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def memory_faults(server):
    """The sanitizer reports in the server's standard error, as one text ("" when none)."""
    text = server.stderr()
    return text if any(mark in text for mark in SANITIZER_MARKS) else ""


def settled_fds(server, timeout=5):
    """The server's open descriptor count once it has stayed the same for a few polls."""
    counts = []

    def steady():
        counts.append(server.open_fds())
        return len(counts) >= 5 and len(set(counts[-5:])) == 1
    wait_until(steady, timeout)
    return counts[-1]


def warm_up(server, path="/"):
    """Serves connections until a round of them opens no further descriptor: each worker
    thread sets up its own the first time it serves one, which is no leak."""
    for _ in range(10):
        before = server.open_fds()
        for _ in range(2 * (os.cpu_count() or 1)):
            server.request("GET", path)
        if settled_fds(server) <= before:
            return


def fds_back(server, baseline, timeout=5):
    """Whether the open descriptors fall back to `baseline` within the timeout (closing after a
    client left happens asynchronously)."""
    return wait_until(lambda: server.open_fds() <= baseline, timeout)


class LopakServerWithOutput(LopakServer):
    """A LopakServer whose standard output is `stdout` (a descriptor, a file object or a
    subprocess constant) instead of the console file; `preexec` runs in the child before the
    binary starts (os.close(1) there starts it with no standard output at all). The prefix
    names `prefix_host` ("*" for any host) and clients connect to `host`. console() stays
    empty."""

    def __init__(self, root, stdout, args=(), preexec=None, host="127.0.0.1", prefix_host=None):
        self.root = root
        self.host = host
        self.console_path = os.path.join(tempfile.mkdtemp(prefix="lopak-console-"), "out")
        open(self.console_path, "wb").close()
        for _ in range(20):
            self.port = free_port()
            full = [BINARY, "--urls", f"http://{prefix_host or host}:{self.port}/", "--root", root,
                    *args]
            self._out = open(os.devnull, "wb")
            self._err = open(self.console_path + ".err", "wb")
            self.process = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=stdout,
                                            stderr=self._err, preexec_fn=preexec)
            if self._wait_ready():
                return
            self.stop()
        raise RuntimeError("server did not start: " + self.stderr())
