"""Hostile requests against the real binary: framing tricks, path attacks and authentication
attempts. Each is followed by a further request, on the same connection when it must stay in
step, on a new one when the first must be closed; nothing may leave the root, nothing may be
written, read or deleted without the right credentials, and the server must not fault."""

import base64
import io
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zipfile

from lopak_e2e import (BufferedSocket, LopakServer, LopakServerWithOutput, ServerTestCase,
                       exchange, memory_faults, read_all, read_response, read_responses,
                       read_until, settled_console)

HOST = b"Host: 127.0.0.1\r\n"
# A request hidden where a parser that loses step would take it for the next one.
SMUGGLED = b"GET /smuggled.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
NEXT = b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def put(fields=b"", body=b"", path=b"/target.txt", version=b"HTTP/1.1"):
    return b"PUT " + path + b" " + version + b"\r\n" + HOST + fields + b"\r\n" + body


def chunked_put(chunks, path=b"/target.txt"):
    return put(b"Transfer-Encoding: chunked\r\n", chunks, path)


def get(target=b"/a.txt", fields=b"", method=b"GET"):
    return method + b" " + target + b" HTTP/1.1\r\n" + HOST + fields + b"\r\n"


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


def files_under(folder):
    """Every path under folder (bytes, relative), links not followed, with its content or its
    link target."""
    found = {}
    folder = os.fsencode(folder)
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[relative] = ("file", f.read())
            else:
                found[relative] = ("folder", None)
    return found


class HealthChecks:
    """After every test: the process runs and its standard error holds no sanitizer report."""

    def tearDown(self):
        self.assertTrue(self.server.alive(), self.server.stderr()[-3000:])
        self.assertEqual(memory_faults(self.server), "")


class FramingTest(HealthChecks, ServerTestCase):
    @classmethod
    def populate(cls, root):
        for name, data in [("a.txt", b"hello"), ("smuggled.txt", b"SMUGGLED"),
                           ("former.txt", b"former")]:
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)

    def open(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def assert_refused_and_closed(self, request, status):
        """The answer is `status` and the connection ends after it; the smuggled request behind
        it is never answered, and a new connection is served."""
        with self.open() as s:
            try:
                s.sendall(request + SMUGGLED)
            except OSError:
                pass  # the server may close while a long head is still being sent
            got, headers, _, rest = read_response(s)
            self.assertEqual(got, status)
            self.assertEqual(headers.get("connection"), "close")
            self.assertEqual(rest + read_all(s, 3), b"")
        self.assert_serving()

    def assert_serving(self):
        with self.open() as s:
            s.sendall(NEXT)
            status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (200, b"hello"))

    def assert_nothing_smuggled(self):
        self.assertNotIn("/smuggled.txt", settled_console(self.server))
        self.assertFalse(os.path.exists(os.path.join(self.root, "target.txt")))
        with open(os.path.join(self.root, "former.txt"), "rb") as f:
            self.assertEqual(f.read(), b"former")
        self.assertEqual([n for n in os.listdir(self.root) if n.startswith(".lopak-upload-")], [])

    def test_refused_heads_are_answered_by_the_listener_and_closed(self):
        cases = [
            ("Content-Length with Transfer-Encoding",
             put(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), 400),
            ("Transfer-Encoding with Content-Length",
             put(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"), 400),
            ("two different lengths", put(b"Content-Length: 3\r\nContent-Length: 4\r\n", b"abcd"), 400),
            ("two equal lengths", put(b"Content-Length: 3\r\nContent-Length: 3\r\n", b"abc"), 400),
            ("a list of lengths", put(b"Content-Length: 3, 3\r\n", b"abc"), 400),
            ("negative length", put(b"Content-Length: -3\r\n", b"abc"), 400),
            ("length with a plus sign", put(b"Content-Length: +3\r\n", b"abc"), 400),
            ("hexadecimal length", put(b"Content-Length: 0x3\r\n", b"abc"), 400),
            ("length with letters", put(b"Content-Length: 3abc\r\n", b"abc"), 400),
            ("empty length", put(b"Content-Length: \r\n"), 400),
            ("length beyond 64 bits", put(b"Content-Length: 18446744073709551616\r\n", b"abc"), 400),
            ("gzip coding", put(b"Transfer-Encoding: gzip\r\n", b"abc"), 501),
            ("unknown coding", put(b"Transfer-Encoding: xchunked\r\n", b"3\r\nabc\r\n0\r\n\r\n"), 501),
            ("chunked with a parameter", put(b"Transfer-Encoding: chunked;q=1\r\n", b"0\r\n\r\n"), 501),
            ("combined codings", put(b"Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n"), 400),
            ("chunked twice in one field", put(b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n"), 400),
            ("repeated Transfer-Encoding",
             put(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), 400),
            ("Transfer-Encoding on HTTP/1.0",
             put(b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n", version=b"HTTP/1.0"), 400),
            ("vertical tab before the coding", put(b"Transfer-Encoding:\x0bchunked\r\n", b"0\r\n\r\n"), 400),
            ("blank before the colon", put(b"Transfer-Encoding : chunked\r\n", b"0\r\n\r\n"), 400),
            ("PUT without a length", b"PuT /target.txt HTTP/1.1\r\n" + HOST + b"\r\nabc", 411),
            ("POST without a length", b"pOsT /a.txt HTTP/1.1\r\n" + HOST + b"\r\nabc", 411),
            ("bare LF line ends", b"GET /a.txt HTTP/1.1\nHost: 127.0.0.1\n\n", 400),
            ("one bare LF among CR LF", b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\nX-A: b\r\n\r\n", 400),
            ("bare CR", get(fields=b"X-A: b\rX-B: c\r\n"), 400),
            ("NUL in a value", get(fields=b"X-A: a\x00b\r\n"), 400),
            ("NUL in a name", get(fields=b"X\x00A: b\r\n"), 400),
            ("NUL in the target", get(b"/a\x00.txt"), 400),
            ("control byte in a value", get(fields=b"X-A: a\x01b\r\n"), 400),
            ("DEL in a value", get(fields=b"X-A: a\x7fb\r\n"), 400),
            ("DEL in the target", get(b"/a\x7f.txt"), 400),
            ("escape sequence in a value", get(fields=b"X-Forwarded-For: \x1b[31mred\r\n"), 400),
            ("blank in the target", get(b"/a .txt"), 400),
            ("tab in the request line", b"GET\t/a.txt HTTP/1.1\r\n" + HOST + b"\r\n", 400),
            ("folded first field", b"GET /a.txt HTTP/1.1\r\n X-A: b\r\n" + HOST + b"\r\n", 400),
            ("folded Content-Length", put(b"Content-Length: 3\r\n 0\r\n", b"abc"), 400),
            ("folded Host", b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n evil\r\n\r\n", 400),
            ("asterisk form", get(b"*", method=b"OPTIONS"), 400),
            ("asterisk form with GET", get(b"*"), 400),
            ("CONNECT authority form", get(b"127.0.0.1:80", method=b"CONNECT"), 400),
            ("CONNECT to another host", get(b"example.org:443", method=b"CONNECT"), 400),
            ("absolute form with a query and no path", get(b"http://127.0.0.1?x"), 400),
            ("absolute form with user information", get(b"http://u:p@127.0.0.1/a.txt"), 400),
            ("absolute form naming another host", get(b"http://elsewhere.example/a.txt"), 404),
            ("Host naming another host", b"GET /a.txt HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", 404),
            ("method with a parenthesis", get(method=b"G(T"), 400),
            ("method with a brace", get(method=b"G{T"), 400),
            ("method with a quote", get(method=b'G"T'), 400),
            ("method with a slash", get(method=b"G/T"), 400),
            ("method with a letter outside ASCII", get(method="GÉT".encode()), 400),
            ("over-long target", get(b"/a.txt?" + b"q" * 70000), 431),
            ("over-long field", get(fields=b"X-Long: " + b"a" * 70000 + b"\r\n"), 431),
            ("target and field each under 64 KiB",
             get(b"/a.txt?" + b"q" * 40000, b"X-Long: " + b"a" * 40000 + b"\r\n"), 431),
            ("many fields, 160 KB in all", get(fields=b"X-A: b\r\n" * 20000), 431),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                self.assert_refused_and_closed(request, status)
        self.assert_nothing_smuggled()

    def test_answers_that_end_the_connection_ignore_what_follows(self):
        cases = [
            ("client asks to close", get(fields=b"Connection: close\r\n"), 200),
            ("close among other options", get(fields=b"Connection: keep-alive, close\r\n"), 200),
            ("HTTP/1.0", b"GET /a.txt HTTP/1.0\r\n\r\n", 200),
            ("body the answer never reads", get(fields=b"Content-Length: 5\r\n") + b"abcde", 200),
            ("not found, asked to close", get(b"/missing", b"Connection: close\r\n"), 404),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                self.assert_refused_and_closed(request, status)
        self.assert_nothing_smuggled()

    def test_accepted_requests_keep_the_connection_in_step(self):
        # (name, request, status, body of the first answer, file it must leave)
        upload = b"\r\nUpload success: /target.txt"
        cases = [
            ("chunk extension", chunked_put(b"3;a=b\r\nabc\r\n0\r\n\r\n"), 200, upload, b"abc"),
            ("quoted chunk extension holding ;",
             chunked_put(b'3;a="b;c"\r\nabc\r\n0;z\r\n\r\n'), 200, upload, b"abc"),
            ("blank before a chunk extension", chunked_put(b"3 ;a=b\r\nabc\r\n0\r\n\r\n"), 200, upload, b"abc"),
            ("chunk size with leading zeros",
             chunked_put(b"0000000000000000000003\r\nabc\r\n0\r\n\r\n"), 200, upload, b"abc"),
            ("trailer fields", chunked_put(b"3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"), 200, upload, b"abc"),
            ("request hidden in a chunk", chunked_put(b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED)),
             200, upload, SMUGGLED),
            ("request hidden in a body", put(b"Content-Length: %d\r\n" % len(SMUGGLED), SMUGGLED),
             200, upload, SMUGGLED),
            ("length with leading zeros", put(b"Content-Length: 0003\r\n", b"abc"), 200, upload, b"abc"),
            ("empty body", put(b"Content-Length: 0\r\n"), 200, upload, b""),
            ("coding in capitals", put(b"Transfer-Encoding: CHUNKED\r\n", b"3\r\nabc\r\n0\r\n\r\n"),
             200, upload, b"abc"),
            ("tab before the coding", put(b"Transfer-Encoding:\tchunked\r\n", b"3\r\nabc\r\n0\r\n\r\n"),
             200, upload, b"abc"),
            ("GET with an empty body", get(fields=b"Content-Length: 0\r\n"), 200, b"hello", None),
            ("tab in a value", get(fields=b"X-A: a\tb\r\n"), 200, b"hello", None),
            ("bytes above ASCII in a value", get(fields=b"X-Forwarded-For: \xff\xfe\x80\r\n"),
             200, b"hello", None),
            ("absolute form", get(b"http://127.0.0.1/a.txt"), 200, b"hello", None),
            ("absolute form in capitals", get(b"HTTP://127.0.0.1/a.txt"), 200, b"hello", None),
            ("absolute form over another Host",
             b"GET http://127.0.0.1/a.txt HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", 200, b"hello", None),
            ("method in lower case", get(method=b"get"), 200, b"hello", None),
            ("method in mixed case", get(method=b"GeT"), 200, b"hello", None),
            ("method of token signs", get(method=b"FOO-BAR_1~!"), 200, b"hello", None),
            ("method of digits", get(method=b"123"), 200, b"hello", None),
            ("long method", get(method=b"X" * 5000), 200, b"hello", None),
        ]
        for name, request, status, body, stored in cases:
            with self.subTest(name):
                target = os.path.join(self.root, "target.txt")
                with self.open() as s:
                    reader = BufferedSocket(s)
                    reader.sendall(request + NEXT)
                    answers, _ = read_responses(reader, 2)
                    self.assertEqual(answers[0][:1] + answers[0][2:], (status, body))
                    self.assertEqual(answers[1][:1] + answers[1][2:], (200, b"hello"))
                    # One more on the same connection: nothing stray is waiting before it.
                    reader.sendall(NEXT)
                    answers, rest = read_responses(reader, 1)
                    self.assertEqual((answers[0][0], answers[0][2], rest), (200, b"hello", b""))
                if stored is not None:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), stored)
                    os.remove(target)
        self.assert_nothing_smuggled()

    def test_odd_methods_are_logged_as_sent_and_answered_like_get(self):
        for method in (b"get", b"GeT", b"FOO-BAR_1~!", b"M-SEARCH"):
            with self.subTest(method):
                path = b"/a.txt?method=" + method
                with self.open() as s:
                    s.sendall(get(path, method=method))
                    status, _, body, _ = read_response(s)
                self.assertEqual((status, body), (200, b"hello"))
                # The port shows or not depending on the Host value; the method as sent.
                line = (r" - 127\.0\.0\.1 - " + re.escape(method.decode()) +
                        r" - http://127\.0\.0\.1(:\d+)?" + re.escape(path.decode()) + "\n")
                self.assertRegex(settled_console(self.server), line)

    def test_bad_chunked_bodies_end_the_upload_and_the_connection(self):
        # The body is read by the upload, after the head was accepted: the upload fails, the
        # former file stays, and the bytes behind the bad chunk are never read as a request.
        cases = [
            ("size overflowing 64 bits", b"10000000000000003\r\nabc\r\n0\r\n\r\n"),
            ("size of eighteen F", b"FFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n"),
            ("negative size", b"-3\r\nabc\r\n0\r\n\r\n"),
            ("hexadecimal prefix", b"0x3\r\nabc\r\n0\r\n\r\n"),
            ("blank before the size", b" 3\r\nabc\r\n0\r\n\r\n"),
            ("size not in hexadecimal", b"zz\r\nabc\r\n0\r\n\r\n"),
            ("more data than the size", b"3\r\nabcdef\r\n0\r\n\r\n"),
            ("bare LF chunk lines", b"3\nabc\n0\n\n"),
        ]
        for name, chunks in cases:
            with self.subTest(name):
                with self.open() as s:
                    s.sendall(chunked_put(chunks, b"/former.txt") + SMUGGLED)
                    data, ended = read_until(s, lambda data: False, 5)
                # Either a refusal and the end of the connection, or only the end.
                self.assertTrue(ended)
                answers = data.count(b"HTTP/1.1 ")
                self.assertLessEqual(answers, 1, data)
                if answers:
                    head = data.partition(b"\r\n\r\n")[0]
                    self.assertRegex(head, rb"^HTTP/1\.1 (400|500) ")
                    self.assertIn(b"\r\nConnection: close", head)
                self.assertNotIn(b"SMUGGLED", data)
                self.assert_serving()
        self.assert_nothing_smuggled()

    def test_folded_fields_are_refused_or_unfolded(self):
        # A fold may be refused (400 and close) or read as one blank; a value must never carry
        # a line break onward, and the framing must stay in step either way.
        for i, continuation in enumerate([b"\r\n 2.2.2.2", b"\r\n\t2.2.2.2", b"\r\n \r\n 2.2.2.2"]):
            with self.subTest(continuation):
                path = b"/a.txt?fold=%d" % i
                with self.open() as s:
                    s.sendall(get(path, b"X-Forwarded-For: 1.1.1.1" + continuation + b"\r\n") + NEXT)
                    status, headers, body, rest = read_response(s)
                    if status == 400:
                        self.assertEqual(headers.get("connection"), "close")
                        self.assertEqual(rest + read_all(s, 3), b"")
                        continue
                    self.assertEqual((status, body), (200, b"hello"))
                    status, _, body, _ = read_response(BufferedSocket(s, rest))
                    self.assertEqual((status, body), (200, b"hello"))
                console = settled_console(self.server)
                line = next(l for l in console.split("\n") if l.endswith(path.decode()))
                self.assertIn(" - 1.1.1.1 2.2.2.2 - GET - ", line)
        with self.subTest("folded Transfer-Encoding"):
            with self.open() as s:
                s.sendall(put(b"Transfer-Encoding:\r\n chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n") + NEXT)
                status, headers, _, rest = read_response(s)
                if status == 400:
                    self.assertEqual(rest + read_all(s, 3), b"")
                else:
                    self.assertEqual(status, 200)
                    status, _, body, _ = read_response(BufferedSocket(s, rest))
                    self.assertEqual((status, body), (200, b"hello"))
                    with open(os.path.join(self.root, "target.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"abc")
                    os.remove(os.path.join(self.root, "target.txt"))

    # Regression: the 64 KiB head limit once held only for the bytes of one read, so a head that
    # arrived in small pieces passed whatever its size and was kept in memory whole.
    def test_head_over_64_kib_arriving_in_pieces_gets_431(self):
        request = get(fields=b"X-A: b\r\n" * 12500)  # 100 KB
        with self.open() as s:
            # The pause between pieces makes the server read the head piece by piece.
            for i in range(0, len(request), 1000):
                s.sendall(request[i:i + 1000])
                time.sleep(0.001)
            status, headers, _, _ = read_response(s)
        self.assertEqual(status, 431)
        self.assertEqual(headers.get("connection"), "close")


class HostValueTest(HealthChecks, unittest.TestCase):
    """On a prefix for any host, the Host value is the only check of the host."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lopak-hostile-")
        with open(os.path.join(cls.root, "a.txt"), "wb") as f:
            f.write(b"hello")
        cls.server = LopakServerWithOutput(cls.root, subprocess.DEVNULL, prefix_host="*")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def answer(self, host):
        return self.server.raw(b"GET /a.txt HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")

    def test_well_formed_hosts_are_served(self):
        for host in [b"127.0.0.1", b"localhost:80", b"example.org", b"[::1]", b"[::1]:8080",
                     b"127.0.0.1:", b"a-b.c_d~e", b"%41"]:
            with self.subTest(host):
                data = self.answer(host)
                self.assertTrue(data.startswith(b"HTTP/1.1 200 ") and data.endswith(b"hello"), data[:80])

    def test_malformed_hosts_are_refused(self):
        for host in [b"a b", b"a\tb", b"a:b:c", b"[::1", b"[::1]:x", b"user@host", b"a/b", b"a\\b"]:
            with self.subTest(host):
                self.assertTrue(self.answer(host).startswith(b"HTTP/1.1 400 "))

    # Regression: a Host value that is no URI host ("a\"b", "a<b", a lone "]", an empty host
    # before a port) was once accepted on a prefix for any host, reaching the log line and the
    # file name of a ZIP download.
    def test_hosts_outside_the_host_grammar_get_400(self):
        for host in [b'a"b', b"a<b>", b"a{b}", b"a|b", b"a^b", b"a`b", b"]", b"[x]", b":", b":80",
                     b"a?b", b"a#b", b"a[b"]:
            with self.subTest(host):
                self.assertTrue(self.answer(host).startswith(b"HTTP/1.1 400 "))


class PathAttackTest(HealthChecks, unittest.TestCase):
    """The root is <base>/share; beside it lie <base>/share2 and <base>/outside.txt. The
    operator put two links into the root: link_out.txt to outside.txt, linkdir to share2."""

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="lopak-hostile-")
        cls.root = os.path.join(cls.base, "share")
        os.makedirs(os.path.join(cls.root, "sub"))
        os.makedirs(os.path.join(cls.base, "share2"))
        for path, data in [("share/a.txt", b"inside"), ("share/sub/b.txt", b"bee"),
                           ("share2/secret.txt", b"SECRET"), ("outside.txt", b"OUTSIDE")]:
            with open(os.path.join(cls.base, path), "wb") as f:
                f.write(data)
        os.symlink(os.path.join(cls.base, "outside.txt"), os.path.join(cls.root, "link_out.txt"))
        os.symlink(os.path.join(cls.base, "share2"), os.path.join(cls.root, "linkdir"))
        cls.server = LopakServer(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def outside(self):
        """Everything under the base except the root itself."""
        return {k: v for k, v in files_under(self.base).items()
                if k != b"share" and not k.startswith(b"share/")}

    def setUp(self):
        self.before_outside = self.outside()
        self.before_root = files_under(self.root)

    def tearDown(self):
        self.assertEqual(self.outside(), self.before_outside)
        super().tearDown()

    def raw(self, request):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
            s.sendall(request)
            status, _, body, _ = read_response(s)
            return status, body

    def test_paths_leaving_the_root_are_refused_for_every_method(self):
        root = self.root
        cases = [
            ("/%2e%2e/outside.txt", root + "/.."),
            ("/%2E%2E/outside.txt", root + "/.."),
            ("/.%2e/outside.txt", root + "/.."),
            ("/%2e./outside.txt", root + "/.."),
            ("/..%2foutside.txt", root + "/.."),
            ("/%2e%2e%2Foutside.txt", root + "/.."),
            ("/sub/%2e%2e/%2e%2e/outside.txt", root + "/sub/../.."),
            ("/sub/..%2f..%2foutside.txt", root + "/sub/../.."),
            ("/../outside.txt", root + "/.."),
            ("/%2e%2e/share2/secret.txt", root + "/../share2"),
            ("/%2e%2e/share2/", root + "/../share2"),
            ("/%2e%2e", root),
            ("/sub/%2e%2e/%2e%2e", root + "/sub/.."),
        ]
        methods = [("GET", None), ("HEAD", None), ("POST", b"evil"), ("OPTIONS", None),
                   ("DELETE", None), ("PUT", b"EVIL"), ("SEARCH", None)]
        for path, directory in cases:
            for method, body in methods:
                with self.subTest(path=path, method=method):
                    status, _, answer = exchange(self.server, method, path, body=body)
                    self.assertEqual(status, 500)
                    expected = b"" if method == "HEAD" else (
                        "\r\nUnsafe directory path: " + directory).encode()
                    self.assertEqual(answer, expected)
        with self.subTest("absolute form"):
            status, body = self.raw(b"GET http://127.0.0.1/../outside.txt HTTP/1.1\r\n" + HOST + b"\r\n")
            self.assertEqual((status, body), (500, ("\r\nUnsafe directory path: " + root + "/..").encode()))
        self.assertEqual(files_under(self.root), self.before_root)

    def test_zip_of_a_folder_outside_the_root_is_refused(self):
        root = self.root
        for path, directory in [("/%2e%2e/?zip", root + "/.."), ("/%2e%2e?zip", root),
                                ("/%2e%2e/share2/?zip", root + "/../share2"),
                                ("/%2e%2e/share2?zip", root + "/.."),
                                ("/sub/%2e%2e/%2e%2e/?zip", root + "/sub/../..")]:
            with self.subTest(path):
                status, headers, body = self.server.request("GET", path)
                self.assertEqual(status, 500)
                self.assertNotIn("content-disposition", headers)
                self.assertEqual(body, ("\r\nUnsafe directory path: " + directory).encode())

    def test_look_alikes_of_dot_segments_stay_inside(self):
        # Decoded once, as UTF-8 with replacement in the texts, and never read as "..".
        cases = [
            # path, GET answer status, PUT answer status, PUT answer word
            ("/%252e%252e/outside.txt", 404, 200, "Upload success: "),
            ("/%25%32%65%25%32%65/outside.txt", 404, 200, "Upload success: "),
            ("/%c0%ae%c0%ae/outside.txt", 404, 200, "Upload success: "),
            ("/%c0%ae%c0%ae%c0%afoutside.txt", 404, 200, "Upload success: "),
            ("/%e0%80%ae%e0%80%ae/outside.txt", 404, 200, "Upload success: "),
            ("/..%5coutside.txt", 404, 200, "Upload success: "),
            ("/..\\outside.txt", 404, 200, "Upload success: "),
            ("/%5c..%5coutside.txt", 404, 200, "Upload success: "),
            ("/..%00/outside.txt", 404, 500, "Path error: "),
            ("/%2e%2e%00/outside.txt", 404, 500, "Path error: "),
            ("/outside.txt%00", 404, 500, "Path error: "),
            ("/%00", 404, 500, "Path error: "),
            ("/....//outside.txt", 404, 200, "Upload success: "),
        ]
        for path, get_status, put_status, word in cases:
            with self.subTest(path):
                decoded = urllib.parse.unquote_to_bytes(path)
                shown = decoded.decode("utf-8", "replace")
                status, _, body = self.server.request("GET", path)
                self.assertEqual((status, body), (get_status, ("\r\nNot found: " + shown).encode()))
                status, _, body = self.server.request("PUT", path, body=b"EVIL")
                self.assertEqual((status, body), (put_status, ("\r\n" + word + shown).encode()))
                created = set(files_under(self.root)) - set(self.before_root)
                if put_status == 200:
                    # The upload landed under the root, at the name taken literally.
                    name = decoded.lstrip(b"/").replace(b"//", b"/")
                    self.assertIn(name, created)
                    with open(os.path.join(os.fsencode(self.root), name), "rb") as f:
                        self.assertEqual(f.read(), b"EVIL")
                    top = name.split(b"/")[0]
                    target = os.path.join(os.fsencode(self.root), top)
                    shutil.rmtree(target) if os.path.isdir(target) else os.remove(target)
                else:
                    self.assertEqual(created, set())

    def test_dot_segments_that_stay_inside_are_resolved_by_the_text(self):
        cases = [
            ("/%2e%2e/share/a.txt", b"inside"),   # leaves and comes back by the root's name
            ("/sub/%2e%2e/a.txt", b"inside"),
            ("/linkdir/%2e%2e/a.txt", b"inside"),  # ".." after a link: the text, not the link
        ]
        for path, expected in cases:
            with self.subTest(path):
                status, _, body = self.server.request("GET", path)
                self.assertEqual((status, body), (200, expected))
        status, _, body = self.server.request("GET", "/linkdir/%2e%2e/outside.txt")
        self.assertEqual((status, body), (404, b"\r\nNot found: /linkdir/../outside.txt"))

    def test_links_the_operator_placed_are_followed(self):
        status, _, body = self.server.request("GET", "/link_out.txt")
        self.assertEqual((status, body), (200, b"OUTSIDE"))
        status, _, body = self.server.request("GET", "/linkdir/secret.txt")
        self.assertEqual((status, body), (200, b"SECRET"))
        status, headers, body = self.server.request("GET", "/linkdir/?zip")
        self.assertEqual(status, 200)
        with zipfile.ZipFile(io.BytesIO(body)) as archive:
            self.assertEqual(archive.namelist(), ["linkdir/secret.txt"])
            self.assertEqual(archive.read("linkdir/secret.txt"), b"SECRET")
        # DELETE of a link removes the link, never the file it points to.
        status, _, body = self.server.request("DELETE", "/link_out.txt")
        self.assertEqual((status, body), (200, b"\r\nDelete success: /link_out.txt"))
        self.assertFalse(os.path.lexists(os.path.join(self.root, "link_out.txt")))
        os.symlink(os.path.join(self.base, "outside.txt"), os.path.join(self.root, "link_out.txt"))

    def test_a_request_cannot_create_a_link(self):
        links_before = {k: v for k, v in files_under(self.root).items() if v[0] == "link"}
        for path in ["/new.txt", "/sub/deeper/new.txt", "/link_out.txt.new", "/sub/linkdir",
                     "/%2e%2e%5clink.txt"]:
            with self.subTest(path):
                status, _, _ = self.server.request("PUT", path, body=b"data")
                self.assertEqual(status, 200)
        found = files_under(self.root)
        self.assertEqual({k: v for k, v in found.items() if v[0] == "link"}, links_before)
        for name in (b"new.txt", b"sub/deeper/new.txt", b"link_out.txt.new", b"sub/linkdir",
                     b"..\\link.txt"):
            self.assertEqual(found[name], ("file", b"data"))
        for name in ("new.txt", "link_out.txt.new", "sub/linkdir", "..\\link.txt"):
            os.remove(os.path.join(self.root, name))
        shutil.rmtree(os.path.join(self.root, "sub", "deeper"))


class AuthenticationAttackTest(HealthChecks, ServerTestCase):
    # "user:pas" has "=" padding in Base64, so a client that drops it can be told apart.
    server_args = ("--auth", "user:pas", "--headers", "x-extra:1")
    RIGHT = basic("user:pas")
    WRONG = [
        ("no header", None),
        ("scheme in lower case", "basic " + RIGHT[6:]),
        ("scheme in capitals", "BASIC " + RIGHT[6:]),
        ("two blanks after the scheme", "Basic  " + RIGHT[6:]),
        ("tab after the scheme", "Basic\t" + RIGHT[6:]),
        ("blank inside the credentials", "Basic " + RIGHT[6:10] + " " + RIGHT[10:]),
        ("padding missing", RIGHT.rstrip("=")),
        ("padding doubled", RIGHT + "="),
        ("another user with the right password", basic("admin:pas")),
        ("user name in capitals", basic("USER:pas")),
        ("right user, wrong password", basic("user:pass")),
        ("password alone", basic("pas")),
        ("credentials with a line feed", basic("user:pas\n")),
        ("credentials unencoded", "Basic user:pas"),
        ("another scheme", "Bearer " + RIGHT[6:]),
        ("scheme alone", "Basic"),
    ]

    @classmethod
    def populate(cls, root):
        os.makedirs(os.path.join(root, "dir"))
        for name, data in [("victim.txt", b"keep me"), ("dir/d.txt", b"ddd")]:
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)

    def attempts(self):
        # (method, path, body): every road, reading, writing and deleting.
        return [("GET", "/victim.txt", None), ("HEAD", "/victim.txt", None),
                ("POST", "/victim.txt", b"posted"), ("OPTIONS", "/victim.txt", None),
                ("PUT", "/new.txt", b"uploaded"), ("PUT", "/victim.txt", b"overwritten"),
                ("DELETE", "/victim.txt", None), ("DELETE", "/dir/", None),
                ("GET", "/dir/?zip", None), ("GET", "/", None)]

    def test_wrong_credentials_read_write_and_delete_nothing(self):
        before = files_under(self.root)
        for case, authorization in self.WRONG:
            for method, path, body in self.attempts():
                with self.subTest(case=case, method=method, path=path):
                    headers = {} if authorization is None else {"Authorization": authorization}
                    status, answer_headers, answer = exchange(self.server, method, path, body, headers)
                    named = {n.lower(): v for n, v in answer_headers}
                    self.assertEqual(status, 401)
                    self.assertEqual(named["www-authenticate"], 'Basic realm="Authorization Required"')
                    self.assertNotIn("x-extra", named)
                    self.assertNotIn("content-disposition", named)
                    self.assertEqual(answer, b"" if method == "HEAD" else b"\r\nUnauthorized")
        self.assertEqual(files_under(self.root), before)

    def test_the_last_of_two_authorization_fields_counts(self):
        for first, last, status in [("Basic xx", self.RIGHT, 200), (self.RIGHT, "Basic xx", 401)]:
            with self.subTest(last=last):
                request = (b"GET /victim.txt HTTP/1.1\r\n" + HOST + b"Authorization: " + first.encode() +
                           b"\r\nAuthorization: " + last.encode() + b"\r\nConnection: close\r\n\r\n")
                data = self.server.raw(request)
                self.assertTrue(data.startswith(b"HTTP/1.1 %d " % status), data[:60])

    def test_refused_uploads_store_nothing_of_their_body(self):
        body = b"z" * (4 << 20)
        heads = [b"PUT /big.bin HTTP/1.1\r\n" + HOST + b"Content-Length: %d\r\n\r\n" % len(body),
                 b"PUT /big.bin HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n"]
        before = files_under(self.root)
        for head in heads:
            with self.subTest(head.split(b"\r\n")[2]):
                chunked = b"chunked" in head
                payload = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) if chunked else body
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                    s.sendall(head)
                    try:
                        s.sendall(payload)
                    except OSError:
                        pass  # the server closes without reading the body
                    status, headers, answer, _ = read_response(s, 10)
                self.assertEqual((status, answer), (401, b"\r\nUnauthorized"))
                self.assertEqual(headers.get("connection"), "close")
                self.assertEqual(files_under(self.root), before)

    def test_right_credentials_pass_for_every_method(self):
        headers = {"Authorization": self.RIGHT}
        expected = {("GET", "/victim.txt"): (200, b"keep me"), ("HEAD", "/victim.txt"): (200, b""),
                    ("POST", "/victim.txt"): (200, b"keep me"),
                    ("OPTIONS", "/victim.txt"): (200, b"keep me")}
        for (method, path), (status, body) in expected.items():
            with self.subTest(method=method):
                got = exchange(self.server, method, path, b"x" if method == "POST" else None, headers)
                self.assertEqual((got[0], got[2]), (status, body))
                self.assertIn(("x-extra", "1"), got[1])
        status, _, body = exchange(self.server, "GET", "/dir/?zip", None, headers)
        self.assertEqual(status, 200)
        with zipfile.ZipFile(io.BytesIO(body)) as archive:
            self.assertEqual(archive.read("dir/d.txt"), b"ddd")
        status, _, body = exchange(self.server, "PUT", "/dir/new.txt", b"uploaded", headers)
        self.assertEqual((status, body), (200, b"\r\nUpload success: /dir/new.txt"))
        with open(os.path.join(self.root, "dir", "new.txt"), "rb") as f:
            self.assertEqual(f.read(), b"uploaded")
        status, _, body = exchange(self.server, "DELETE", "/dir/new.txt", None, headers)
        self.assertEqual((status, body), (200, b"\r\nDelete success: /dir/new.txt"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "dir", "new.txt")))


if __name__ == "__main__":
    unittest.main()
