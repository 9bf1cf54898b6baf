"""Text answers on the wire and on the console: body bytes in each charset, HTML encoding, the
echo of error texts, and control characters from the client kept off the operator's terminal."""

import os
import shutil
import tempfile
import unittest

from lopak_e2e import LopakServer, ServerTestCase, settled_console


class CharsetBodyTest(unittest.TestCase):
    """One server per charset over one root."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lopak-root-")
        os.makedirs(os.path.join(cls.root, "acc"))
        open(os.path.join(cls.root, "acc", "\u00e9.txt"), "wb").close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_body_bytes_in_each_charset(self):
        missing = "\r\nNot found: /missing"
        cases = [
            ("utf-8", "/missing", missing.encode("utf-8")),
            ("UTF-8", "/%C3%A9%F0%9F%98%80", b"\r\nNot found: /&#233;&#128512;"),
            ("utf-16", "/missing", missing.encode("utf-16-le")),
            ("utf-16be", "/missing", missing.encode("utf-16-be")),
            ("utf-32", "/missing", missing.encode("utf-32-le")),
            ("utf-32be", "/missing", missing.encode("utf-32-be")),
            # Characters above U+00FF are not HTML-encoded; Latin-1 writes a look-alike or "?".
            ("latin1", "/%C4%81-%C5%81-%E2%80%94-%E4%B8%AD", b"\r\nNot found: /a-L---?"),
            ("us-ascii", "/%C4%81%E4%B8%AD", b"\r\nNot found: /??"),
        ]
        for charset, path, expected in cases:
            with self.subTest(charset=charset, path=path):
                server = LopakServer(self.root, ["--charset", charset])
                self.addCleanup(server.stop)
                status, headers, body = server.request("GET", path)
                self.assertEqual(status, 404)
                self.assertEqual(headers["content-type"], "text/html; charset=" + charset)
                self.assertEqual(body, expected)
        self.assertTrue(cases[2][2].startswith(b"\x0d\x00\x0a\x00"))
        self.assertTrue(cases[3][2].startswith(b"\x00\x0d\x00\x0a"))

    def test_listing_is_not_html_encoded_before_the_charset(self):
        cases = [("utf-8", "\u00e9".encode("utf-8")), ("latin1", b"\xe9"), ("us-ascii", b"?")]
        for charset, name in cases:
            with self.subTest(charset):
                server = LopakServer(self.root, ["--charset", charset])
                self.addCleanup(server.stop)
                status, _, body = server.request("GET", "/acc/")
                self.assertEqual(status, 200)
                self.assertTrue(body.startswith(b"\r\n\r\n\r\nIndex of /acc/\n"), body)
                self.assertTrue(body.endswith(b"  " + name + b".txt\n"), body)


class EncodingAndEchoTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        with open(os.path.join(root, "listed-only-here.txt"), "wb") as f:
            f.write(b"x")

    def test_body_is_html_encoded_and_echo_is_raw(self):
        cases = [
            ("/a&b.txt", "/a&b.txt", b"/a&amp;b.txt"),
            ("/%3C%22%27%3E.txt", "/<\"'>.txt", b"/&lt;&quot;&#39;&gt;.txt"),
            ("/caf%C3%A9", "/caf\u00e9", b"/caf&#233;"),
            ("/%D0%B4%D0%B0", "/\u0434\u0430", "/\u0434\u0430".encode()),
        ]
        for path, decoded, encoded in cases:
            with self.subTest(path):
                status, _, body = self.server.request("GET", path)
                self.assertEqual((status, body), (404, b"\r\nNot found: " + encoded))
                echo = f"\nNot found: {decoded}\n\n"
                self.assertIn(echo, self.server.wait_console(echo))
        # Standard output is a file here, not a terminal: no colour codes.
        self.assertNotIn("\x1b", settled_console(self.server))

    def test_answers_below_300_are_never_echoed(self):
        self.assertEqual(self.server.request("PUT", "/up.txt", body=b"up")[0], 200)
        self.assertEqual(self.server.request("DELETE", "/up.txt")[0], 200)
        status, _, body = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"listed-only-here.txt", body)
        console = settled_console(self.server)
        self.assertNotIn("Upload success", console)
        self.assertNotIn("Delete success", console)
        self.assertNotIn("Index of", console)
        self.assertNotIn("listed-only-here.txt", console)

    def test_control_characters_from_the_client_are_escaped_on_the_console(self):
        cases = [
            ("/%1b%5b31mX", "\x1b[31mX", r"\x1B[31mX"),
            ("/bell%07", "bell\x07", r"bell\x07"),
            ("/del%7f", "del\x7f", r"del\x7F"),
            ("/csi%C2%9B2J", "csi\u009b2J", r"csi\x9B2J"),
            ("/tab%09cr%0d", "tab\tcr\r", r"tab\x09cr\x0D"),
        ]
        for path, raw, escaped in cases:
            with self.subTest(path):
                status, _, body = self.server.request("GET", path)
                self.assertEqual((status, body), (404, ("\r\nNot found: /" + raw).encode()))
                log = " - GET - " + self.server.url("/" + escaped) + "\n"
                echo = "\nNot found: /" + escaped + "\n\n"
                console = self.server.wait_console(echo)
                self.assertIn(log, console)
                self.assertIn(echo, console)
        status, _, _ = self.server.request("GET", "/a.txt",
                                           headers={"X-Forwarded-For": "1.1.1.1\t2.2.2.2"})
        self.assertIn(r"] - 1.1.1.1\x092.2.2.2 - GET - ", settled_console(self.server))
        console = settled_console(self.server)
        for raw in ("\x1b", "\x07", "\x7f", "\u009b", "cr\r", "\t2.2"):
            self.assertNotIn(raw, console)


if __name__ == "__main__":
    unittest.main()
