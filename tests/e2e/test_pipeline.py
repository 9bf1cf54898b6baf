"""The road of every request: log line, Basic authentication, extra headers, path mapping and
its guard, and the dispatch by method and target."""

import base64
import datetime
import os
import re
import shutil
import tempfile
import unittest

from lopak_e2e import LopakServer, ServerTestCase, exchange, settled_console

LOG_TIME = r"\[(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)\]"


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


def names_and_values(headers, prefix="x-"):
    return [(n, v) for n, v in headers if n.lower().startswith(prefix)]


def raw_exchange(server, head):
    """Sends one request head with Connection: close; returns (status line, headers, body)."""
    data = server.raw(head.encode("latin-1"))
    top, _, body = data.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


class LogLineTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"hello")

    def log_lines(self, path):
        url = self.server.url(path)
        pattern = re.compile(LOG_TIME + r" - (.*) - (\S+) - " + re.escape(url) + r"$", re.M)
        return pattern.findall(settled_console(self.server))

    def test_exact_form_with_the_local_time(self):
        before = datetime.datetime.now().replace(microsecond=0)
        status, _, body = self.server.request("GET", "/a.txt")
        after = datetime.datetime.now()
        self.assertEqual((status, body), (200, b"hello"))
        lines = self.log_lines("/a.txt")
        self.assertEqual(len(lines), 1, self.server.console())
        logged, client, method = lines[0]
        self.assertEqual((client, method), ("127.0.0.1", "GET"))
        when = datetime.datetime.strptime(logged, "%m/%d/%Y %H:%M:%S")
        self.assertTrue(before <= when <= after, (before, logged, after))
        # The whole line, start to end: nothing before "[" and nothing after the URL.
        self.assertRegex(settled_console(self.server),
                         re.compile(r"^" + LOG_TIME + r" - 127\.0\.0\.1 - GET - "
                                    + re.escape(self.server.url("/a.txt")) + r"\n", re.M))

    def test_client_address_from_x_forwarded_for(self):
        cases = [
            ("absent", None, "127.0.0.1"),
            ("two addresses taken whole", "1.1.1.1, 2.2.2.2", "1.1.1.1, 2.2.2.2"),
            ("one address", "10.0.0.7", "10.0.0.7"),
            ("blank", "   ", "127.0.0.1"),
            ("empty", "", "127.0.0.1"),
        ]
        for i, (name, value, expected) in enumerate(cases):
            with self.subTest(name):
                path = f"/a.txt?xff={i}"
                headers = {} if value is None else {"X-Forwarded-For": value}
                status, _, _ = self.server.request("GET", path, headers=headers)
                self.assertEqual(status, 200)
                lines = self.log_lines(path)
                self.assertEqual([c for _, c, _ in lines], [expected])

    def test_method_logged_as_sent(self):
        for method in ("Head", "OPTIONS", "post"):
            with self.subTest(method):
                path = f"/a.txt?method={method}"
                self.server.raw(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n"
                                "Content-Length: 0\r\nConnection: close\r\n\r\n".encode())
                self.assertEqual([m for _, _, m in self.log_lines(path)], [method])


class AuthenticationTest(ServerTestCase):
    # "user:pas" has "=" padding in Base64, so a client that drops it can be told apart.
    server_args = ("--auth", "user:pas", "--headers", "x-extra:1")
    RIGHT = basic("user:pas")
    WRONG = [
        ("no header", None),
        ("scheme in lower case", "basic " + RIGHT[6:]),
        ("two spaces", "Basic  " + RIGHT[6:]),
        ("padding dropped", RIGHT.rstrip("=")),
        ("another user with a right password", basic("admin:pas")),
        ("right user, wrong password", basic("user:pass")),
        ("nothing after the scheme", "Basic "),
    ]

    def setUp(self):
        self.write("victim.txt", b"keep me")

    def request(self, method, path, authorization, body=None):
        headers = {} if authorization is None else {"Authorization": authorization}
        return exchange(self.server, method, path, body=body, headers=headers)

    def test_refused_requests_get_the_challenge_and_change_nothing(self):
        methods = ["GET", "HEAD", "PUT", "DELETE"]
        for i, (case, authorization) in enumerate(self.WRONG):
            for method in methods:
                with self.subTest(case=case, method=method):
                    path = "/new.txt" if method == "PUT" else "/victim.txt"
                    path += f"?{method}-{i}"
                    status, headers, body = self.request(method, path, authorization,
                                                         b"uploaded" if method == "PUT" else None)
                    self.assertEqual(status, 401)
                    named = {n.lower(): v for n, v in headers}
                    self.assertEqual(named["www-authenticate"], 'Basic realm="Authorization Required"')
                    self.assertEqual(named["content-type"], "text/html; charset=utf-8")
                    self.assertEqual(names_and_values(headers), [])
                    self.assertEqual(body, b"" if method == "HEAD" else b"\r\nUnauthorized")
                    # The log line is written before the challenge, and the echo follows it.
                    echo = f"] - 127.0.0.1 - {method} - {self.server.url(path)}\nUnauthorized\n\n"
                    self.assertIn(echo, self.server.wait_console(echo))
                    self.assertFalse(os.path.exists(os.path.join(self.root, "new.txt")))
                    with open(os.path.join(self.root, "victim.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"keep me")

    def test_right_credentials_pass_for_every_method(self):
        status, headers, body = self.request("GET", "/victim.txt", self.RIGHT)
        self.assertEqual((status, body), (200, b"keep me"))
        self.assertEqual(names_and_values(headers), [("x-extra", "1")])

        status, headers, body = self.request("HEAD", "/victim.txt", self.RIGHT)
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(dict(headers)["Content-Length"], "7")

        status, _, body = self.request("PUT", "/new.txt", self.RIGHT, b"uploaded")
        self.assertEqual(status, 200, body)
        with open(os.path.join(self.root, "new.txt"), "rb") as f:
            self.assertEqual(f.read(), b"uploaded")

        status, _, body = self.request("DELETE", "/victim.txt", self.RIGHT)
        self.assertEqual(status, 200, body)
        self.assertFalse(os.path.exists(os.path.join(self.root, "victim.txt")))
        os.remove(os.path.join(self.root, "new.txt"))


class BlankAuthenticationTest(ServerTestCase):
    """An authentication text of one blank is set: it still asks for credentials."""
    server_args = ("--auth", " ")

    @classmethod
    def populate(cls, root):
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"hello")

    def test_blank_text_requires_its_own_base64(self):
        self.assertEqual(basic(" "), "Basic IA==")
        cases = [(None, 401), ("Basic ", 401), (basic(""), 401), (basic(" "), 200)]
        for authorization, expected in cases:
            with self.subTest(authorization=authorization):
                headers = {} if authorization is None else {"Authorization": authorization}
                status, _, body = self.server.request("GET", "/a.txt", headers=headers)
                self.assertEqual(status, expected)
                self.assertEqual(body, b"hello" if expected == 200 else b"\r\nUnauthorized")


class ExtraHeadersTest(ServerTestCase):
    server_args = ("--headers", "x-c:3||x-a:1||x-b:2")

    @classmethod
    def populate(cls, root):
        os.makedirs(os.path.join(root, "dir"))
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"0123456789")

    def test_every_answer_after_authentication_carries_them_in_order(self):
        cases = [
            ("file", "GET", "/a.txt", {}, 200),
            ("head", "HEAD", "/a.txt", {}, 200),
            ("range", "GET", "/a.txt", {"Range": "bytes=0-1"}, 206),
            ("range failure", "GET", "/a.txt", {"Range": "bytes=5"}, 500),
            ("listing", "GET", "/dir/", {}, 200),
            ("not found text", "GET", "/missing", {}, 404),
            ("path refusal", "GET", "/%2e%2e/x.txt", {}, 500),
            ("upload", "PUT", "/dir/up.txt", {}, 200),
            ("delete", "DELETE", "/dir/up.txt", {}, 200),
        ]
        for name, method, path, headers, expected in cases:
            with self.subTest(name):
                body = b"up" if method == "PUT" else None
                status, got, _ = exchange(self.server, method, path, body=body, headers=headers)
                self.assertEqual(status, expected)
                self.assertEqual(names_and_values(got), [("x-c", "3"), ("x-a", "1"), ("x-b", "2")])


class ExtraHeaderSpellingsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lopak-root-")
        self.addCleanup(shutil.rmtree, self.root, True)
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"hello")

    def start(self, headers):
        server = LopakServer(self.root, ["--headers", headers])
        self.addCleanup(server.stop)
        return server

    def test_names_differing_in_case_both_go_out(self):
        server = self.start("x-a:1||X-A:2")
        status, headers, _ = exchange(server, "GET", "/a.txt")
        self.assertEqual(status, 200)
        values = [v.strip() for n, value in headers if n.lower() == "x-a" for v in value.split(",")]
        self.assertEqual(values, ["1", "2"])

    def test_headers_set_later_replace_extra_ones_of_that_name(self):
        os.makedirs(os.path.join(self.root, "dir"), exist_ok=True)
        cases = [
            ("Content-Type:x/y", "/a.txt", {}, "content-type", "text/plain; charset=utf-8"),
            ("content-type:x/y", "/missing", {}, "content-type", "text/html; charset=utf-8"),
            ("Content-Range:bogus", "/a.txt", {"Range": "bytes=1-2"}, "content-range",
             "bytes 1-2/5"),
            ("Content-Disposition:inline", "/dir/?zip", {}, "content-disposition", None),
        ]
        for extra, path, headers, name, expected in cases:
            with self.subTest(extra):
                server = self.start(extra)
                status, got, _ = exchange(server, "GET", path, headers=headers)
                self.assertLess(status, 500)
                values = [v for n, v in got if n.lower() == name]
                self.assertEqual(len(values), 1, got)
                if expected is None:
                    self.assertTrue(values[0].startswith("attachment; filename="), values)
                else:
                    self.assertEqual(values, [expected])

    def test_header_the_response_refuses_is_a_500_with_its_message(self):
        server = self.start("bad name:1")
        status, headers, body = exchange(server, "GET", "/a.txt")
        self.assertEqual(status, 500)
        self.assertEqual(dict(headers)["Content-Type"], "text/html; charset=utf-8")
        self.assertTrue(body.startswith(b"\r\n") and len(body) > 2, body)
        self.assertNotIn(b"hello", body)
        self.assertIn(b"&#39;bad name&#39;", body)
        message = body[2:].decode().replace("&#39;", "'")
        self.assertIn(message, server.wait_console(message))
        # Still serving: the failure ended only that request.
        self.assertEqual(exchange(server, "GET", "/a.txt")[0], 500)


class PathMappingTest(unittest.TestCase):
    """The root is <tmp>/share, beside it lies <tmp>/share2 with a secret."""

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="lopak-base-")
        cls.root = os.path.join(cls.base, "share")
        os.makedirs(os.path.join(cls.root, "sub"))
        os.makedirs(os.path.join(cls.base, "share2"))
        for path, data in [("share/a.txt", b"inside"), ("share2/secret.txt", b"SECRET"),
                           ("x.txt", b"OUTSIDE"), ("share/sub/b.txt", b"bee")]:
            with open(os.path.join(cls.base, path), "wb") as f:
                f.write(data)
        cls.server = LopakServer(cls.root, ["--headers", "x-extra:1"])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def test_paths_inside_the_root(self):
        cases = [
            ("//a.txt", b"inside"),
            ("///sub//b.txt", b"bee"),
            ("/sub/%2e%2e/a.txt", b"inside"),
            ("/sub/%2E%2E/sub/./b.txt", b"bee"),
            ("/%61.txt", b"inside"),
        ]
        for path, expected in cases:
            with self.subTest(path):
                status, _, body = self.server.request("GET", path)
                self.assertEqual((status, body), (200, expected))

    def test_paths_leaving_the_root_are_refused_with_the_directory_path(self):
        root = self.root
        cases = [
            ("/%2e%2e", root),
            ("/%2E%2E", root),
            ("/%2e%2e/x.txt", root + "/.."),
            ("/sub/%2e%2e/%2e%2e/x.txt", root + "/sub/../.."),
            ("/%2e%2e/share2/secret.txt", root + "/../share2"),
            ("/%2e%2e/share2", root + "/.."),
        ]
        for path, directory in cases:
            with self.subTest(path):
                status, headers, body = exchange(self.server, "GET", path)
                self.assertEqual(status, 500)
                self.assertEqual(body, ("\r\nUnsafe directory path: " + directory).encode())
                self.assertIn(("x-extra", "1"), headers)
                echo = "\nUnsafe directory path: " + directory + "\n\n"
                self.assertIn(echo, self.server.wait_console(echo))

    def test_refusal_comes_before_any_method(self):
        for method in ("PUT", "DELETE", "HEAD"):
            with self.subTest(method):
                status, _, _ = exchange(self.server, method, "/%2e%2e/x.txt",
                                        body=b"evil" if method == "PUT" else None)
                self.assertEqual(status, 500)
                with open(os.path.join(self.base, "x.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"OUTSIDE")

    def test_double_encoded_dots_are_decoded_once(self):
        status, _, body = self.server.request("GET", "/%252e%252e/share2/secret.txt")
        self.assertEqual(status, 404)
        self.assertEqual(body, b"\r\nNot found: /%2e%2e/share2/secret.txt")

    def test_nul_in_the_path_names_nothing(self):
        for path in ("/a.txt%00", "/a.txt%00.png", "/sub%00", "/sub%00/b.txt", "/a%00.txt"):
            with self.subTest(path):
                status, _, body = self.server.request("GET", path)
                self.assertEqual(status, 404)
                self.assertTrue(body.startswith(b"\r\nNot found: /"), body)
                self.assertNotIn(b"inside", body)
                self.assertNotIn(b"Index of", body)


class DispatchTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        os.makedirs(os.path.join(root, "dir"))
        os.makedirs(os.path.join(root, "docs"))
        files = {"a.txt": b"hello", "dir/f.txt": b"in dir", "notes..html": b"two dots",
                 "about.txt.html": b"not for about.txt"}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)

    def setUp(self):
        self.write("docs/index.html", b"<p>index</p>")
        self.write("about.html", b"<p>about</p>")

    def assert_listing(self, status, headers, body, path, method):
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        if method != "HEAD":
            self.assertTrue(body.startswith(b"\r\n\r\n\r\nIndex of " + path.encode()), body)

    def test_zip_only_for_exact_query(self):
        for path in ("/dir/?zip", "/dir?zip"):
            with self.subTest(path):
                status, headers, body = self.server.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/zip")
                self.assertTrue(body.startswith(b"PK\x03\x04"), body[:10])
        for path in ("/dir/?ZIP", "/dir/?zip=1", "/dir/?zipx"):
            with self.subTest(path):
                status, headers, body = self.server.request("GET", path)
                self.assert_listing(status, headers, body, "/dir/", "GET")
                self.assertIn(b"f.txt", body)
        status, headers, body = self.server.request("GET", "/a.txt?zip")
        self.assertEqual((status, headers["content-type"], body),
                         (200, "text/plain; charset=utf-8", b"hello"))

    def test_index_file_answers_every_method(self):
        for method in ("GET", "POST", "OPTIONS", "BREW"):
            with self.subTest(method):
                status, headers, body = self.server.request(method, "/docs/")
                self.assertEqual((status, body), (200, b"<p>index</p>"))
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        status, headers, body = self.server.request("HEAD", "/docs")
        self.assertEqual((status, body, headers["content-length"]), (200, b"", "12"))
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")

        status, _, _ = self.server.request("DELETE", "/docs/")
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(os.path.join(self.root, "docs", "index.html")))
        self.assertTrue(os.path.isdir(os.path.join(self.root, "docs")))
        status, headers, body = self.server.request("GET", "/docs/")
        self.assert_listing(status, headers, body, "/docs/", "GET")

    def test_folder_without_index_is_listed_for_every_method(self):
        for method in ("GET", "HEAD", "DELETE", "POST"):
            with self.subTest(method):
                status, headers, body = self.server.request(method, "/dir/")
                self.assert_listing(status, headers, body, "/dir/", method)
                self.assertTrue(os.path.isfile(os.path.join(self.root, "dir", "f.txt")))

    def test_suffix_fallback(self):
        status, headers, body = self.server.request("GET", "/about")
        self.assertEqual((status, body), (200, b"<p>about</p>"))
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        status, headers, body = self.server.request("HEAD", "/about")
        self.assertEqual((status, headers["content-length"]), (200, "12"))
        status, _, body = self.server.request("GET", "/notes.")
        self.assertEqual((status, body), (200, b"two dots"))
        # A path with an extension never tries the suffix.
        status, _, body = self.server.request("GET", "/about.txt")
        self.assertEqual((status, body), (404, b"\r\nNot found: /about.txt"))
        status, _, _ = self.server.request("DELETE", "/about")
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(os.path.join(self.root, "about.html")))

    def test_methods_in_any_letter_case(self):
        conn = self.server.connect()
        try:
            conn.request("put", "/lower.txt", body=b"via put")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200, resp.read())
        finally:
            conn.close()
        with open(os.path.join(self.root, "lower.txt"), "rb") as f:
            self.assertEqual(f.read(), b"via put")
        os.remove(os.path.join(self.root, "lower.txt"))
        self.assertIn(" - put - " + self.server.url("/lower.txt") + "\n",
                      settled_console(self.server))

        line, headers, body = raw_exchange(
            self.server, "Head /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(line, "HTTP/1.1 200 OK")
        self.assertEqual(headers["content-length"], "5")
        self.assertEqual(body, b"")

        line, headers, body = raw_exchange(
            self.server, "dElEtE /about HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(line.startswith("HTTP/1.1 200 "), line)
        self.assertFalse(os.path.exists(os.path.join(self.root, "about.html")))

    def test_not_found_text_for_every_method(self):
        for method in ("GET", "HEAD", "DELETE", "POST"):
            with self.subTest(method):
                status, headers, body = self.server.request(method, "/missing")
                self.assertEqual(status, 404)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(body, b"" if method == "HEAD" else b"\r\nNot found: /missing")


class NotFoundPageTest(ServerTestCase):
    PAGE = b"<h1>gone</h1>\n"

    @classmethod
    def populate(cls, root):
        with open(os.path.join(root, "404.html"), "wb") as f:
            f.write(cls.PAGE)

    def test_page_is_sent_without_content_type(self):
        for method in ("GET", "HEAD", "DELETE", "POST"):
            with self.subTest(method):
                status, headers, body = self.server.request(method, "/missing/x.txt")
                self.assertEqual(status, 404)
                self.assertNotIn("content-type", headers)
                self.assertEqual(headers["content-length"], str(len(self.PAGE)))
                self.assertEqual(body, b"" if method == "HEAD" else self.PAGE)
                self.assertEqual(headers["x-server"], "Kavup")
        self.assertTrue(os.path.isfile(os.path.join(self.root, "404.html")))


class BrokenNotFoundPageTest(ServerTestCase):
    """A not-found page that is a link to nothing fails before anything of the answer went out."""

    @classmethod
    def populate(cls, root):
        os.symlink(os.path.join(root, "nowhere.html"), os.path.join(root, "404.html"))

    def test_failure_before_the_answer_began_is_a_500_with_its_message(self):
        message = "Could not find file '" + os.path.join(self.root, "404.html") + "'."
        status, headers, body = self.server.request("GET", "/missing")
        self.assertEqual(status, 500)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(body, ("\r\n" + message.replace("'", "&#39;")).encode())
        self.assertIn(message, self.server.wait_console(message))
        self.assertEqual(self.server.request("GET", "/")[0], 200)


if __name__ == "__main__":
    unittest.main()
