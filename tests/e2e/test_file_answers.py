"""Found files on the wire: content types, HEAD, whole files, one byte range, failures while a
file is answered, and a client that leaves during a download."""

import os
import shutil
import socket
import tempfile
import time
import unittest

from lopak_e2e import LopakServer, ServerTestCase, exchange, settled_console, wait_until

FILE = bytes((i * 7 + 3) % 251 for i in range(1000))  # no two neighbouring bytes repeat


def html_encoded(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;"))


class ContentTypeTest(ServerTestCase):
    CASES = [
        ("notes.txt", "text/plain; charset=utf-8"),
        ("LOUD.TXT", "text/plain; charset=utf-8"),
        (".txt", "text/plain; charset=utf-8"),
        ("data.json", "application/json; charset=utf-8"),
        ("app.js", "application/javascript; charset=utf-8"),
        ("feed.xml", "text/xml; charset=utf-8"),
        ("app.dll.config", "application/xml; charset=utf-8"),
        ("flow.xoml", "text/plain; charset=utf-8"),
        ("page.html", "text/html; charset=utf-8"),
        ("pic.svg", "image/svg+xml"),
        ("pic.png", "image/png"),
        ("PHOTO.JPG", "image/jpeg"),
        ("song.aac", "audio/aac"),
        ("README", "application/octet-stream"),
        ("trailing.", "application/octet-stream"),
        ("archive.unknownext", "application/octet-stream"),
    ]

    @classmethod
    def populate(cls, root):
        for name, _ in cls.CASES:
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"x" * 3)

    def test_type_and_charset_by_extension(self):
        for name, expected in self.CASES:
            for method in ("GET", "HEAD"):
                with self.subTest(name=name, method=method):
                    status, headers, body = exchange(self.server, method, "/" + name)
                    self.assertEqual(status, 200)
                    self.assertEqual([v for n, v in headers if n.lower() == "content-type"],
                                     [expected])
                    self.assertEqual(dict(headers)["Content-Length"], "3")
                    self.assertEqual(body, b"" if method == "HEAD" else b"xxx")


class CharsetSpellingTest(unittest.TestCase):
    """The charset goes out as it was configured, letter case kept."""

    def test_charset_name_as_configured(self):
        root = tempfile.mkdtemp(prefix="lopak-root-")
        self.addCleanup(shutil.rmtree, root, True)
        for name in ("a.txt", "a.json", "a.png"):
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"abc")
        for charset in ("UTF-8", "latin1"):
            server = LopakServer(root, ["--charset", charset])
            self.addCleanup(server.stop)
            cases = [("/a.txt", f"text/plain; charset={charset}"),
                     ("/a.json", f"application/json; charset={charset}"),
                     ("/a.png", "image/png")]
            for path, expected in cases:
                with self.subTest(charset=charset, path=path):
                    status, headers, body = server.request("GET", path)
                    self.assertEqual((status, headers["content-type"], body), (200, expected, b"abc"))


class RangeTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        with open(os.path.join(root, "f.bin"), "wb") as f:
            f.write(FILE)
        open(os.path.join(root, "empty.bin"), "wb").close()
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(b"small")

    def ask(self, value, path="/f.bin", method="GET", name="Range"):
        """Sends one ranged request and then a second one on the same connection, so that a
        body longer than its declared length shows up as a broken second answer."""
        conn = self.server.connect()
        try:
            conn.putrequest(method, path)
            conn.putheader(name, value)
            conn.endheaders()
            resp = conn.getresponse()
            first = (resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
            if not resp.will_close:
                conn.request("GET", "/small.txt")
                follow = conn.getresponse()
                self.assertEqual((follow.status, follow.read()), (200, b"small"), value)
            return first
        finally:
            conn.close()

    def test_ranges_answered_with_206(self):
        cases = [
            ("bytes=0-99", 0, 99),
            ("bytes=100-", 100, 999),
            ("bytes=0-", 0, 999),
            ("bytes=0-0", 0, 0),
            ("bytes=999-999", 999, 999),
            ("bytes=-500", 500, 999),   # the last 500 bytes
            ("bytes=-1", 999, 999),
            ("bytes=-1000", 0, 999),
            ("bytes=-5000", 0, 999),
            ("bytes=-", 0, 999),
            ("0-99", 0, 99),
            ("bytes=bytes=0-99", 0, 99),
            ("bytes= 0 - 99", 0, 99),
            ("bytes=\t0-99 ", 0, 99),
            ("bytes=+0-+99", 0, 99),
            ("bytes=0-99-5", 0, 99),
            ("bytes=000-0099", 0, 99),
            ("bytes=990-1500", 990, 999),
            ("bytes=0-9223372036854775807", 0, 999),
            ("bytes=10-9", 10, 9),
            ("bytes=1000-", 1000, 999),
        ]
        for value, start, end in cases:
            with self.subTest(value):
                status, headers, body = self.ask(value)
                self.assertEqual(status, 206)
                self.assertEqual(headers["content-range"], f"bytes {start}-{end}/1000")
                self.assertEqual(headers["content-length"], str(end - start + 1))
                self.assertEqual(body, FILE[start:end + 1])
                self.assertEqual(headers["content-type"], "application/octet-stream")

    def test_header_name_in_any_letter_case(self):
        status, headers, body = self.ask("bytes=5-9", name="rANGE")
        self.assertEqual((status, headers["content-range"], body), (206, "bytes 5-9/1000", FILE[5:10]))

    def test_empty_file_from_zero(self):
        status, headers, body = self.ask("bytes=0-", path="/empty.bin")
        self.assertEqual((status, headers["content-length"], body), (206, "0", b""))
        self.assertEqual(headers["content-range"], "bytes 0--1/0")

    def test_empty_range_value_sends_the_whole_file(self):
        status, headers, body = self.ask("")
        self.assertEqual((status, headers["content-length"], body), (200, "1000", FILE))
        self.assertNotIn("content-range", headers)

    def test_head_ignores_the_range(self):
        for value in ("bytes=0-99", "bytes=5", "items=1-2"):
            with self.subTest(value):
                status, headers, body = self.ask(value, method="HEAD")
                self.assertEqual((status, headers["content-length"], body), (200, "1000", b""))
                self.assertNotIn("content-range", headers)

    def test_bad_ranges_answer_500_with_the_message(self):
        negative = ("value ('{0}') must be a non-negative value. (Parameter 'value')\n"
                    "Actual value was {0}.")
        fmt = "The input string '{0}' was not in a correct format."
        cases = [
            ("bytes=10-5", negative.format(-4)),
            ("bytes=1005-", negative.format(-5)),
            ("bytes=1005-2000", negative.format(-5)),
            ("Bytes=0-99", fmt.format("Bytes=0")),
            ("items=0-99", fmt.format("items=0")),
            ("bytes=0-99,200-299", fmt.format("99,200")),
            ("bytes=1.5-2", fmt.format("1.5")),
            ("bytes= -9", fmt.format(" ")),
            ("bytes=5", "Index was outside the bounds of the array."),
            ("bytes=", "Index was outside the bounds of the array."),
            ("bytes=x", fmt.format("x")),
            ("bytes=99999999999999999999-", "Value was either too large or too small for an Int64."),
            ("bytes=0-9223372036854775808", "Value was either too large or too small for an Int64."),
            ("bytes=99999999999999999999x-", fmt.format("99999999999999999999x")),
        ]
        for value, message in cases:
            with self.subTest(value):
                status, headers, body = self.ask(value)
                self.assertEqual(status, 500)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(body.decode(), "\r\n" + html_encoded(message))
                self.assertNotIn("content-range", headers)
                first_line = message.split("\n")[0]
                self.assertIn(first_line, self.server.wait_console(first_line))


class FileTroubleTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"hello")
        os.symlink(os.path.join(root, "gone.txt"), os.path.join(root, "dangling.txt"))
        os.mkfifo(os.path.join(root, "pipe"))
        with open(os.path.join(root, "locked.txt"), "wb") as f:
            f.write(b"secret")
        os.chmod(os.path.join(root, "locked.txt"), 0)

    def test_trailing_slash_on_a_file_names_nothing(self):
        status, _, body = self.server.request("GET", "/a.txt/")
        self.assertEqual((status, body), (404, b"\r\nNot found: /a.txt/"))

    def test_link_to_a_missing_file_is_a_500(self):
        path = os.path.join(self.root, "dangling.txt")
        message = f"Could not find file '{path}'."
        for method in ("GET", "HEAD"):
            with self.subTest(method):
                status, headers, body = self.server.request(method, "/dangling.txt")
                self.assertEqual(status, 500)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(body, b"" if method == "HEAD" else
                                 ("\r\n" + html_encoded(message)).encode())
                self.assertIn(message, self.server.wait_console(message))

    @unittest.skipIf(os.geteuid() == 0, "root reads the file anyway")
    def test_unreadable_file_is_a_500(self):
        path = os.path.join(self.root, "locked.txt")
        message = f"Access to the path '{path}' is denied."
        for method in ("GET", "HEAD"):
            with self.subTest(method):
                status, _, body = self.server.request(method, "/locked.txt")
                self.assertEqual(status, 500)
                self.assertEqual(body, b"" if method == "HEAD" else
                                 ("\r\n" + html_encoded(message)).encode())

    def test_fifo_is_answered_empty_without_blocking(self):
        for method in ("GET", "HEAD"):
            with self.subTest(method):
                started = time.monotonic()
                status, headers, body = self.server.request(method, "/pipe", timeout=5)
                self.assertEqual((status, headers["content-length"], body), (200, "0", b""))
                self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(self.server.request("GET", "/a.txt")[2], b"hello")


class AbortedDownloadTest(ServerTestCase):
    SIZE = 50 * 1024 * 1024

    @classmethod
    def populate(cls, root):
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(cls.SIZE)
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"hello")

    def warm_up(self):
        """Each worker thread sets up its own descriptors the first time it serves a
        connection; serve connections until a whole round adds none."""
        rounds = 0
        while True:
            before = self.server.open_fds()
            for _ in range(2 * (os.cpu_count() or 1)):
                self.assertEqual(self.server.request("GET", "/a.txt")[0], 200)
            rounds += 1
            if self.settled_fds() == before or rounds == 10:
                return

    def settled_fds(self):
        counts = []

        def steady():
            counts.append(self.server.open_fds())
            return len(counts) >= 5 and len(set(counts[-5:])) == 1
        wait_until(steady, 5)
        return counts[-1]

    def test_client_leaving_gives_one_output_aborted_line(self):
        self.warm_up()
        baseline = self.settled_fds()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            received = 0
            while received < 64 * 1024:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed before 64 KiB")
                received += len(chunk)
        self.server.wait_console("Output aborted: ", timeout=20)
        self.assertTrue(wait_until(lambda: self.server.open_fds() <= baseline, 10),
                        (self.server.open_fds(), baseline))
        console = settled_console(self.server)
        lines = [line for line in console.split("\n") if "Output aborted" in line]
        self.assertEqual(len(lines), 1, console)
        self.assertTrue(lines[0].startswith("Output aborted: ") and len(lines[0]) > 16, lines)
        status, _, body = self.server.request("GET", "/a.txt")
        self.assertEqual((status, body), (200, b"hello"))
        self.assertTrue(self.server.alive())


class RangeCutShortTest(ServerTestCase):
    SIZE = 50 * 1024 * 1024

    def test_file_shrinking_during_a_range_aborts_the_connection(self):
        path = self.write("shrinks.bin")
        with open(path, "wb") as f:
            f.truncate(self.SIZE)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"GET /shrinks.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data or len(data) < 64 * 1024:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed too early")
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 206 "), head)
            self.assertIn(b"Content-Length: %d" % self.SIZE, head)
            with open(path, "wb"):
                pass  # the server's open descriptor now reads an empty file
            closed = False
            try:
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        closed = True
                        break
                    body += chunk
            except ConnectionResetError:
                closed = True
            except socket.timeout:
                pass
            self.assertTrue(closed, "the server neither finished nor ended the connection")
            self.assertLess(len(body), self.SIZE)
            self.assertNotIn(b"HTTP/1.1", body)
        status, _, _ = self.server.request("GET", "/shrinks.bin")
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
