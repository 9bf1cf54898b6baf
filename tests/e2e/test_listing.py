"""Directory listings over HTTP: the plain text and HTML forms on the wire, HEAD and DELETE."""

import os
import shutil
import subprocess
import time
import unittest

from lopak_e2e import ServerTestCase

MOZILLA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"
FOLDER_TIME = 1714557600  # 2024-05-01 10:00:00 UTC
FILE_TIME = 1714649405  # 2024-05-02 11:30:05 UTC
STYLE = (
    "<style>table{border-collapse:collapse}table td,table th{padding:3px 10px;"
    "white-space:nowrap;border:1px #ddd solid}table td{text-align:right}"
    "table td:first-child{text-align:left}a{color:#1ba1e2;text-decoration:none}"
    "a:hover{color:#13709e;text-decoration:underline}</style>"
)


def local_time_text(seconds):
    # The server runs with this process's environment, so both see the same time zone.
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


def expected_plain(path):
    return (
        f"\r\n\r\n\r\nIndex of {path}\n"
        f"{local_time_text(FOLDER_TIME)}           -  img/\n"
        f"{local_time_text(FILE_TIME)}        1.5K  a.txt\n"
    ).encode()


def expected_html(path):
    return (
        f"\r\n<html><head><title>Index of {path}</title>{STYLE}</head><body>"
        f"<h1>Index of {path}</h1>"
        "<table><tr><th>Name</th><th>Size</th><th>Last Modified</th></tr>"
        '<tr><td colspan="3"><a href="../">../</a></td>'
        f'<tr><td><a href="img/">img/</a></td><td>-</td><td>{local_time_text(FOLDER_TIME)}'
        "</td></tr>"
        f'<tr><td><a href="a.txt">a.txt</a></td><td>1.5K</td><td>{local_time_text(FILE_TIME)}'
        "</td></tr></table></body></html>"
    ).encode()


class ListingOverHttpTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        docs = os.path.join(root, "docs")
        os.makedirs(os.path.join(docs, "img"))
        with open(os.path.join(docs, "a.txt"), "wb") as f:
            f.write(b"x" * 1536)
        os.utime(os.path.join(docs, "img"), (FOLDER_TIME, FOLDER_TIME))
        os.utime(os.path.join(docs, "a.txt"), (FILE_TIME, FILE_TIME))
        os.makedirs(os.path.join(root, "empty"))

    def get(self, path, user_agent=None, method="GET"):
        headers = {} if user_agent is None else {"User-Agent": user_agent}
        return self.server.request(method, path, headers=headers)

    def test_command_line_clients_get_plain_text(self):
        for user_agent in ["curl/8.4.0", "WindowsPowerShell/5.1", None, ""]:
            with self.subTest(user_agent=user_agent):
                status, headers, body = self.get("/docs/", user_agent)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(body, expected_plain("/docs/"))

    def test_browsers_get_html(self):
        for user_agent in [MOZILLA, "Curl/8.4", "Mozilla/5.0 (curl/8.4.0)"]:
            with self.subTest(user_agent=user_agent):
                status, headers, body = self.get("/docs/", user_agent)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(body, expected_html("/docs/"))

    def test_path_without_trailing_slash_lists_the_same_rows(self):
        self.assertEqual(self.get("/docs", "curl/8.4.0")[2], expected_plain("/docs"))
        self.assertEqual(self.get("/docs", MOZILLA)[2], expected_html("/docs"))

    def test_empty_folder_lists_heading_only(self):
        self.assertEqual(self.get("/empty/", "curl/8.4.0")[2], b"\r\n\r\n\r\nIndex of /empty/\n")
        body = self.get("/empty/", MOZILLA)[2]
        self.assertTrue(body.endswith(b'<a href="../">../</a></td></table></body></html>'), body)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_real_curl_gets_plain_text(self):
        out = subprocess.run(["curl", "-sS", self.server.url("/docs/")], capture_output=True,
                             check=True, timeout=30).stdout
        self.assertEqual(out, expected_plain("/docs/"))

    def test_head_of_folder_answers_like_the_listing(self):
        status, headers, body = self.get("/docs/", "curl/8.4.0", method="HEAD")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(body, b"")

    def test_delete_of_folder_without_index_answers_the_listing(self):
        status, headers, body = self.get("/docs/", "curl/8.4.0", method="DELETE")
        self.assertEqual(status, 200)
        self.assertEqual(body, expected_plain("/docs/"))
        self.assertTrue(os.path.isdir(os.path.join(self.root, "docs", "img")))
        self.assertTrue(os.path.isfile(os.path.join(self.root, "docs", "a.txt")))

    def test_listing_is_not_echoed_to_the_console(self):
        self.get("/empty/", "curl/8.4.0")
        console = self.server.wait_console("/empty/")
        self.assertIn(" - GET - ", console)
        self.assertNotIn("Index of", console)


if __name__ == "__main__":
    unittest.main()
