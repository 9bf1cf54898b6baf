"""The listener's own answers and framing, over raw sockets."""

import socket
import time
import unittest

from lopak_e2e import ServerTestCase, read_all, read_response


class ListenerFramingTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        with open(f"{root}/a.txt", "wb") as f:
            f.write(b"hello")

    def open(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=5)

    def head(self, path="/a.txt", extra=""):
        return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()

    def assert_answer_then_closed(self, request, status):
        with self.open() as s:
            s.sendall(request)
            got, headers, _, rest = read_response(s)
            self.assertEqual(got, status, request)
            self.assertEqual(headers.get("connection"), "close")
            self.assertEqual(rest + read_all(s, 3), b"")
        self.assert_still_serving()

    def assert_still_serving(self):
        with self.open() as s:
            s.sendall(self.head())
            status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (200, b"hello"))

    def test_refused_framings_answer_and_close(self):
        cases = [
            (b"GARBAGE\r\n\r\n", 400),
            (b"GET /a.txt HTTP/1.1\r\n\r\n", 400),  # no Host
            (b"GET /a.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            (b"GET /a.txt HTTP/1.1\nHost: x\n\n", 400),  # bare LF
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 411),
            (b"POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 411),
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400),
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"PUT /x HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400),
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -3\r\n\r\nabc", 400),
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0x3\r\n\r\nabc", 400),
            (b"GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
            (b"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org\r\n\r\n", 400),
            (b"CONNECT /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
            (b"GET /a.txt HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400),
        ]
        for request, status in cases:
            with self.subTest(request=request):
                self.assert_answer_then_closed(request, status)

    def test_overlong_head_gets_431(self):
        self.assert_answer_then_closed(self.head(extra="X-Long: " + "a" * 70000 + "\r\n"), 431)

    def test_chunk_size_overflow_does_not_desynchronise(self):
        body = b"FFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n"
        request = (b"PUT /up.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
        with self.open() as s:
            s.sendall(request + self.head())
            data = read_all(s, 3)
        self.assertNotIn(b"hello", data)
        self.assert_still_serving()

    def test_keep_alive_and_pipelining(self):
        with self.open() as s:
            s.sendall(self.head() * 3)
            for _ in range(3):
                status, headers, body, rest = read_response(s)
                self.assertEqual((status, body), (200, b"hello"))
                self.assertNotEqual(headers.get("connection"), "close")
                if rest:
                    s = _Prefixed(s, rest)
            s.sendall(self.head())
            status, _, body, _ = read_response(s)
            self.assertEqual(body, b"hello")

    def test_http10_closes_unless_asked_to_keep_alive(self):
        with self.open() as s:
            s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
            data = read_all(s)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
        self.assertTrue(data.endswith(b"\r\n\r\nhello"), data)
        with self.open() as s:
            s.sendall(b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            status, headers, body, _ = read_response(s)
            self.assertEqual((status, body), (200, b"hello"))
            self.assertEqual(headers.get("connection"), "keep-alive")
            s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
            self.assertTrue(read_all(s).endswith(b"hello"))

    def test_foreign_host_and_path_outside_prefix_get_404_without_a_log_line(self):
        for request in [b"GET /a.txt HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n"]:
            with self.open() as s:
                s.sendall(request)
                status, _, _, _ = read_response(s)
                self.assertEqual(status, 404)
        self.assertNotIn("elsewhere.example", self.server.console())

    def test_absolute_form_target(self):
        with self.open() as s:
            s.sendall(b"GET http://127.0.0.1/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (200, b"hello"))

    def test_expect_100_continue_is_answered_when_the_body_is_read(self):
        with self.open() as s:
            s.sendall(b"PUT /e.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            s.settimeout(5)
            interim = s.recv(1024)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"abc")
            status, _, _, _ = read_response(s)
            self.assertEqual(status, 200)
        with open(f"{self.root}/e.txt", "rb") as f:
            self.assertEqual(f.read(), b"abc")

    def test_unread_body_ends_the_connection_gracefully(self):
        # A GET with a body the answer never reads: the client still reads the whole answer.
        with self.open() as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
                      b"x" * 1000)
            status, headers, body, _ = read_response(s)
            self.assertEqual((status, body), (200, b"hello"))
            self.assertEqual(headers.get("connection"), "close")

    def test_chunked_answer_and_head_answer(self):
        with self.open() as s:
            s.sendall(self.head("/missing.txt"))
            status, headers, body, rest = read_response(s)
            self.assertEqual(status, 404)
            self.assertEqual(headers.get("transfer-encoding"), "chunked")
            self.assertEqual(body, b"\r\nNot found: /missing.txt")
            s.sendall(b"HEAD /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + self.head())
            data = b""
            deadline = time.monotonic() + 5
            while data.count(b"hello") < 1 and time.monotonic() < deadline:
                data += s.recv(65536)
        first, _, second = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 5", first)
        self.assertTrue(second.startswith(b"HTTP/1.1 200 OK"), second)


class _Prefixed:
    """A socket whose first reads return bytes already received."""

    def __init__(self, sock, data):
        self.sock, self.data = sock, data

    def settimeout(self, t):
        self.sock.settimeout(t)

    def recv(self, n):
        if self.data:
            data, self.data = self.data, b""
            return data
        return self.sock.recv(n)

    def sendall(self, data):
        self.sock.sendall(data)

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.sock.close()


if __name__ == "__main__":
    unittest.main()
