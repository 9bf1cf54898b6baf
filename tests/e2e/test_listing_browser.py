"""The HTML listing in a real browser: headless Chromium renders the table, and every link,
resolved by the browser itself, reaches its file or folder."""

import base64
import html.parser
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from lopak_e2e import ServerTestCase

MOZILLA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"
FOLDER = "sub dir &\u00e4\u0436"
# Names a browser would read wrongly if taken as they stand: "%" starts an escape, "#" a
# fragment, "?" a query, "a:" a scheme, "\" a path separator.
TRICKY_FILES = ["100%.txt", "a#b.txt", "what?.txt", "a:b.txt", "a\\b.txt", " lead.txt"]
FILES = ["a & b \u00e4\u0436.txt"] + TRICKY_FILES


def find_chromium():
    candidates = [os.environ.get("LOPAK_CHROMIUM"), shutil.which("chromium"),
                  shutil.which("chromium-browser")]
    return next((c for c in candidates if c), None)


CHROMIUM = find_chromium()


def content_of(name):
    return f"content of {name}\n".encode()


def chromium_command(user_data_dir, *extra):
    command = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-quic", f"--user-data-dir={user_data_dir}",
               f"--user-agent={MOZILLA}"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return command + list(extra)


class WebSocket:
    """Just enough of a WebSocket client (RFC 6455) for the DevTools protocol: text frames."""

    def __init__(self, url, timeout=30):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            f"GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\n"
            f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("DevTools closed during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.decode("latin-1"))

    def _read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("DevTools closed the connection")
            data += chunk
        return data

    def send(self, text):
        payload = text.encode()
        head = bytes([0x81])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def receive(self):
        message = b""
        while True:
            first, second = self._read_exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read_exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read_exactly(8))[0]
            payload = self._read_exactly(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise ConnectionError("DevTools closed the WebSocket")
            if opcode in (0x9, 0xA):  # ping, pong: nothing to keep
                continue
            message += payload
            if first & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


class Browser:
    """One headless Chromium driven over its DevTools protocol, on one page."""

    def __init__(self):
        self.user_data_dir = tempfile.mkdtemp(prefix="lopak-chromium-")
        self.process = subprocess.Popen(
            chromium_command(self.user_data_dir, "--remote-debugging-port=0", "about:blank"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.next_id = 0
        try:
            self.socket = WebSocket(self._page_socket_url())
            self.call("Page.enable")
            self.call("Runtime.enable")
        except BaseException:
            self.quit()
            raise

    def _page_socket_url(self):
        port_file = os.path.join(self.user_data_dir, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("chromium ended early")
            try:
                with open(port_file) as f:
                    port = int(f.readline())
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                try:
                    connection.request("GET", "/json/list")
                    targets = json.loads(connection.getresponse().read())
                finally:
                    connection.close()
                pages = [t for t in targets if t.get("type") == "page"]
                if pages:
                    return pages[0]["webSocketDebuggerUrl"]
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        raise RuntimeError("chromium offered no page to drive")

    def call(self, method, **params):
        self.next_id += 1
        call_id = self.next_id
        self.socket.send(json.dumps({"id": call_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.receive())
            if message.get("id") == call_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for_page(self, url, timeout=30):
        """Polls until the page at `url` has loaded."""
        deadline = time.monotonic() + timeout
        state = None
        while time.monotonic() < deadline:
            state = self.evaluate("[location.href, document.readyState]")
            if state == [url, "complete"]:
                return
            time.sleep(0.02)
        raise AssertionError(f"page {url} did not load; at {state}")

    def open(self, url):
        self.call("Page.navigate", url=url)
        self.wait_for_page(url)

    def links(self):
        """The page's links as [text, href resolved by the browser]."""
        return self.evaluate("[...document.querySelectorAll('a')].map(a => [a.textContent, a.href])")

    def quit(self):
        if getattr(self, "socket", None):
            self.socket.close()
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.user_data_dir, ignore_errors=True)


class TableParser(html.parser.HTMLParser):
    """Rows of the dumped DOM as lists of cell texts."""

    def __init__(self):
        super().__init__()
        self.rows = []
        self.cell = None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


@unittest.skipUnless(CHROMIUM, "no Chromium found: install chromium or set LOPAK_CHROMIUM")
class ListingInBrowserTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        listed = os.path.join(root, "list")
        os.makedirs(os.path.join(listed, FOLDER))
        with open(os.path.join(listed, FOLDER, "inner.txt"), "wb") as f:
            f.write(content_of("inner.txt"))
        for name in FILES:
            with open(os.path.join(listed, name), "wb") as f:
                f.write(content_of(name))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.browser = Browser()
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        super().tearDownClass()

    def fetch(self, url):
        """GET of a URL as the browser resolved it: its path goes out exactly as it stands."""
        parts = urllib.parse.urlsplit(url)
        self.assertEqual((parts.hostname, parts.port), ("127.0.0.1", self.server.port), url)
        target = parts.path + (f"?{parts.query}" if parts.query else "")
        status, _, body = self.server.request("GET", target, headers={"User-Agent": MOZILLA})
        return status, body

    def test_dumped_dom_holds_the_table_rows(self):
        with tempfile.TemporaryDirectory(prefix="lopak-chromium-") as user_data_dir:
            dom = subprocess.run(
                chromium_command(user_data_dir, "--dump-dom", self.server.url("/list/")),
                capture_output=True, timeout=120, check=True).stdout.decode()
        parser = TableParser()
        parser.feed(dom)
        self.assertEqual(parser.rows[0], ["Name", "Size", "Last Modified"])
        self.assertEqual(parser.rows[1], ["../"])
        names = [row[0] for row in parser.rows[2:]]
        self.assertEqual(names[0], FOLDER + "/")
        self.assertCountEqual(names, [FOLDER + "/"] + FILES)
        for row in parser.rows[2:]:
            self.assertEqual(len(row), 3, row)
            size = "-" if row[0].endswith("/") else str(len(content_of(row[0])))
            self.assertEqual(row[1], size, row)
            self.assertRegex(row[2], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

    def test_every_link_resolves_to_its_entry(self):
        page = self.server.url("/list/")
        self.browser.open(page)
        self.assertEqual(self.browser.evaluate("document.title"), "Index of /list/")
        links = dict(self.browser.links())
        self.assertEqual(links["../"], self.server.url("/"))
        self.assertCountEqual(links, ["../", FOLDER + "/"] + FILES)
        for name in FILES:
            with self.subTest(name=name):
                href = links[name]
                # The browser keeps the link inside the folder: no fragment, query or scheme.
                self.assertTrue(href.startswith(page), href)
                self.assertNotIn("#", href)
                self.assertNotIn("?", href)
                self.assertEqual(self.fetch(href), (200, content_of(name)))
        status, body = self.fetch(links[FOLDER + "/"])
        self.assertEqual(status, 200)
        self.assertIn(b'<a href="inner.txt">inner.txt</a>', body)

    def test_clicking_links_opens_the_file_and_the_folder(self):
        page = self.server.url("/list/")
        for name in FILES + [FOLDER + "/"]:
            with self.subTest(name=name):
                self.browser.open(page)
                href = dict(self.browser.links())[name]
                self.browser.evaluate(
                    "[...document.querySelectorAll('a')]"
                    f".find(a => a.textContent === {json.dumps(name)}).click()")
                self.browser.wait_for_page(href)
                if name.endswith("/"):
                    self.assertEqual(self.browser.evaluate("document.title"),
                                     "Index of /list/" + name)
                    self.assertIn("inner.txt", [text for text, _ in self.browser.links()])
                else:
                    # A text file is shown as it is; the browser reads it as UTF-8.
                    self.assertEqual(self.browser.evaluate("document.body.innerText"),
                                     content_of(name).decode())


if __name__ == "__main__":
    unittest.main()
