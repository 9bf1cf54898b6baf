"""The "?zip" folder download: the archive on the wire, read back by real ZIP tools."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile
import zlib

from lopak_e2e import LopakServer, ServerTestCase

CURL = shutil.which("curl")
AS_ROOT = os.geteuid() == 0

PIC = os.urandom(300 * 1024)  # spans several read blocks
LOCAL_1975 = time.mktime((1975, 6, 15, 12, 0, 0, 0, 0, -1))
LOCAL_2110 = time.mktime((2110, 6, 15, 12, 0, 0, 0, 0, -1))
LOCAL_ODD_SECOND = time.mktime((2024, 3, 5, 10, 15, 59, 0, 0, -1))

# Entry name -> content of every file that "/?zip" must hold. Not in it: the FIFOs, the empty
# folder, and the links back to an ancestor folder (docs/img/back, linked/back).
ROOT_ENTRIES = {
    "top.txt": b"top",
    "empty.txt": b"",
    "a b.txt": b"blank",
    "caf\u00e9.txt": b"utf8",
    ".hidden": b"secret",
    "link_to_file": b"top",
    "old.txt": b"1975",
    "future.txt": b"2110",
    "odd.txt": b"odd second",
    "mode600.txt": b"private",
    "my docs/x.txt": b"x",
    "docs/readme.txt": b"readme",
    "docs/img/pic.bin": PIC,
    "docs/2024/report.txt": b"report",
    "linked/pic.bin": PIC,
}


def make_tree(root):
    for name, data in ROOT_ENTRIES.items():
        if name.startswith("linked/") or name == "link_to_file":
            continue
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
    os.chmod(os.path.join(root, "mode600.txt"), 0o600)
    os.utime(os.path.join(root, "old.txt"), (LOCAL_1975, LOCAL_1975))
    os.utime(os.path.join(root, "future.txt"), (LOCAL_2110, LOCAL_2110))
    os.utime(os.path.join(root, "odd.txt"), (LOCAL_ODD_SECOND, LOCAL_ODD_SECOND))
    os.symlink("top.txt", os.path.join(root, "link_to_file"))
    os.symlink("docs/img", os.path.join(root, "linked"))
    os.symlink("../..", os.path.join(root, "docs/img/back"))
    os.makedirs(os.path.join(root, "docs/empty_sub"))
    os.mkfifo(os.path.join(root, "pipe"))
    os.mkfifo(os.path.join(root, "docs/pipe2"))


def curl(server, path, out):
    """Downloads with curl; returns (exit code, head text, body bytes)."""
    result = subprocess.run(
        [CURL, "-sS", "-o", out, "-D", out + ".head", server.url(path)],
        capture_output=True, timeout=120)
    with open(out + ".head", "rb") as f:
        head = f.read().decode("latin-1")
    body = b""
    if os.path.exists(out):
        with open(out, "rb") as f:
            body = f.read()
    return result.returncode, head, body


def wait_fds(server, limit, timeout=5):
    """The server's descriptor count once it is at most `limit` (connections close a little late)."""
    deadline = time.monotonic() + timeout
    count = server.open_fds()
    while count > limit and time.monotonic() < deadline:
        time.sleep(0.02)
        count = server.open_fds()
    return count


@unittest.skipUnless(CURL, "curl is not installed")
class ZipDownloadTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        make_tree(root)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.out = tempfile.mkdtemp(prefix="lopak-zip-")
        cls.rc, cls.head, cls.body = curl(cls.server, "/?zip", os.path.join(cls.out, "root.zip"))
        cls.zip_path = os.path.join(cls.out, "root.zip")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)
        super().tearDownClass()

    def test_root_archive_holds_every_file_named_from_the_root(self):
        self.assertEqual(self.rc, 0, self.head)
        with zipfile.ZipFile(self.zip_path) as z:
            self.assertIsNone(z.testzip())
            names = z.namelist()
            self.assertEqual(len(names), len(set(names)), names)
            self.assertEqual(set(names), set(ROOT_ENTRIES))
            for info in z.infolist():
                with self.subTest(name=info.filename):
                    data = z.read(info)
                    self.assertEqual(data, ROOT_ENTRIES[info.filename])
                    self.assertEqual(info.CRC, zlib.crc32(data))
                    self.assertEqual(info.compress_type, zipfile.ZIP_STORED)
                    self.assertEqual(info.create_system, 3)
                    self.assertEqual(info.flag_bits & 0x08, 0x08 if data else 0)
                    self.assertEqual(info.flag_bits & 0x800,
                                     0 if info.filename.isascii() else 0x800)

    def test_walk_is_breadth_first(self):
        with zipfile.ZipFile(self.zip_path) as z:
            depths = [name.count("/") for name in z.namelist()]
        self.assertEqual(depths, sorted(depths), depths)

    def test_modes_and_times_come_from_the_files(self):
        with zipfile.ZipFile(self.zip_path) as z:
            info = {i.filename: i for i in z.infolist()}
        self.assertEqual(info["top.txt"].external_attr, 0o100644 << 16)
        self.assertEqual(info["mode600.txt"].external_attr >> 16, 0o100600)
        # A link is stored with its target's mode, not as a link.
        self.assertEqual(info["link_to_file"].external_attr >> 16, 0o100644)
        self.assertEqual(info["old.txt"].date_time, (1980, 1, 1, 0, 0, 0))
        self.assertEqual(info["future.txt"].date_time, (1980, 1, 1, 0, 0, 0))
        self.assertEqual(info["odd.txt"].date_time, (2024, 3, 5, 10, 15, 58))
        stamp = time.localtime(os.stat(os.path.join(self.root, "top.txt")).st_mtime)
        self.assertEqual(info["top.txt"].date_time[:5], tuple(stamp[:5]))

    def test_unzip_accepts_the_archive(self):
        if not shutil.which("unzip"):
            self.skipTest("unzip is not installed")
        result = subprocess.run(["unzip", "-t", self.zip_path], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_bsdtar_reads_the_archive_as_a_stream(self):
        if not shutil.which("bsdtar"):
            self.skipTest("bsdtar is not installed (CI installs libarchive-tools)")
        listing = subprocess.run(["bsdtar", "-tf", self.zip_path], capture_output=True,
                                 timeout=60)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(set(listing.stdout.decode().splitlines()), set(ROOT_ENTRIES))
        # From standard input it cannot seek to the central directory: the local headers and
        # data descriptors alone must carry it.
        target = tempfile.mkdtemp(dir=self.out)
        with open(self.zip_path, "rb") as archive:
            extract = subprocess.run(["bsdtar", "-xf", "-", "-C", target], stdin=archive,
                                     capture_output=True, timeout=60)
        self.assertEqual(extract.returncode, 0, extract.stderr)
        for name, data in ROOT_ENTRIES.items():
            with open(os.path.join(target, name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_7z_accepts_the_archive(self):
        if not shutil.which("7z"):
            self.skipTest("7z is not installed (CI installs p7zip-full)")
        result = subprocess.run(["7z", "t", self.zip_path], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(b"Everything is Ok", result.stdout)

    def test_subfolder_with_or_without_slash_keeps_root_relative_names(self):
        expected = {n for n in ROOT_ENTRIES if n.startswith("docs/")}
        # From docs down, the root is no folder on the way, so docs/img/back is read once; in
        # it, docs and linked lead back to folders on the way and are not.
        expected |= {"docs/img/back/" + n for n in ROOT_ENTRIES
                     if "/" not in n or n.startswith("my docs/")}
        for path in ("/docs/?zip", "/docs?zip"):
            with self.subTest(path=path):
                out = os.path.join(self.out, "docs.zip")
                rc, head, _ = curl(self.server, path, out)
                self.assertEqual(rc, 0, head)
                self.assertIn("attachment; filename=127.0.0.1_docs.zip", head)
                with zipfile.ZipFile(out) as z:
                    self.assertIsNone(z.testzip())
                    self.assertEqual(set(z.namelist()), expected)

    def test_only_an_exact_zip_query_gives_the_archive(self):
        for path in ("/docs/?ZIP", "/docs/?zip=1", "/docs/?x=1&zip"):
            with self.subTest(path=path):
                status, headers, body = self.server.request("GET", path)
                self.assertEqual(status, 200)
                self.assertTrue(headers["content-type"].startswith("text/html"), headers)
                self.assertNotIn("content-disposition", headers)
                self.assertIn(b"readme.txt", body)
        status, headers, body = self.server.request("GET", "/top.txt?zip")
        self.assertEqual((status, body), (200, b"top"))

    def test_server_keeps_serving_without_leaking_descriptors(self):
        before = self.server.open_fds()
        for _ in range(3):
            rc, head, _ = curl(self.server, "/?zip", os.path.join(self.out, "again.zip"))
            self.assertEqual(rc, 0, head)
        self.assertLessEqual(wait_fds(self.server, before), before)
        self.assertEqual(self.server.request("GET", "/top.txt")[2], b"top")


@unittest.skipUnless(CURL, "curl is not installed")
class ZipHeadersTest(unittest.TestCase):
    """The answer's head, on a server whose prefix names localhost."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lopak-root-")
        make_tree(cls.root)
        os.makedirs(os.path.join(cls.root, "empty_only/inner"))
        cls.local = LopakServer(cls.root, host="localhost")
        cls.loopback = LopakServer(cls.root)
        cls.out = tempfile.mkdtemp(prefix="lopak-zip-")

    @classmethod
    def tearDownClass(cls):
        cls.local.stop()
        cls.loopback.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.out, ignore_errors=True)

    def test_download_name_from_host_and_path(self):
        cases = [
            (self.local, "/docs/2024/?zip", "attachment; filename=localhost_docs_2024.zip"),
            (self.local, "/docs/2024?zip", "attachment; filename=localhost_docs_2024.zip"),
            (self.local, "/?zip", "attachment; filename=localhost_.zip"),
            (self.local, "/my%20docs/?zip", "attachment; filename=localhost_my docs.zip"),
            (self.loopback, "/docs/2024/?zip", "attachment; filename=127.0.0.1_docs_2024.zip"),
            (self.loopback, "/?zip", "attachment; filename=127.0.0.1_.zip"),
        ]
        for server, path, disposition in cases:
            with self.subTest(host=server.host, path=path):
                status, headers, body = server.request("GET", path, timeout=60)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/zip")
                self.assertEqual(headers["content-disposition"], disposition)
                self.assertEqual(headers.get("transfer-encoding"), "chunked")
                self.assertNotIn("content-length", headers)
                self.assertTrue(body.startswith(b"PK\x03\x04"), body[:8])

    def test_folder_without_files_is_the_end_record_alone(self):
        for path in ("/docs/empty_sub/?zip", "/empty_only/?zip"):
            with self.subTest(path=path):
                status, _, body = self.local.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(body, b"PK\x05\x06" + bytes(18))

    def test_every_method_but_put_gets_the_archive(self):
        for method in ("POST", "DELETE", "OPTIONS"):
            with self.subTest(method=method):
                status, headers, body = self.local.request(method, "/docs/2024/?zip")
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/zip")
                self.assertTrue(body.startswith(b"PK\x03\x04"))
        self.assertTrue(os.path.exists(os.path.join(self.root, "docs/2024/report.txt")))


@unittest.skipUnless(CURL, "curl is not installed")
class ZipFailureTest(ServerTestCase):
    """Downloads that cannot finish: the archive ends cleanly, the transfer does not."""

    @classmethod
    def populate(cls, root):
        for case in ("dangling", "noperm_file", "noperm_dir_inside"):
            os.makedirs(os.path.join(root, case, "sub"))
            with open(os.path.join(root, case, "first.txt"), "wb") as f:
                f.write(b"first")
        os.symlink("nowhere", os.path.join(root, "dangling/sub/gone"))
        secret = os.path.join(root, "noperm_file/sub/secret.txt")
        with open(secret, "wb") as f:
            f.write(b"secret")
        os.chmod(secret, 0)
        os.chmod(os.path.join(root, "noperm_dir_inside/sub"), 0)
        os.makedirs(os.path.join(root, "noperm_dir"))
        os.chmod(os.path.join(root, "noperm_dir"), 0)
        # Links in a ring: a/to_c -> c and c/to_a -> a, and a link to itself.
        os.makedirs(os.path.join(root, "ring/a"))
        os.makedirs(os.path.join(root, "ring/c"))
        with open(os.path.join(root, "ring/c/file.txt"), "wb") as f:
            f.write(b"c")
        os.symlink("../c", os.path.join(root, "ring/a/to_c"))
        os.symlink("../a", os.path.join(root, "ring/c/to_a"))
        os.symlink(".", os.path.join(root, "ring/self"))
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(64 * 1024 * 1024)

    @classmethod
    def tearDownClass(cls):
        for folder in ("noperm_dir", "noperm_dir_inside/sub"):
            os.chmod(os.path.join(cls.root, folder), 0o755)
        super().tearDownClass()

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="lopak-zip-")
        self.fds_before = self.server.open_fds()

    def tearDown(self):
        shutil.rmtree(self.out, ignore_errors=True)

    def assert_still_serving(self):
        status, _, body = self.server.request("GET", "/dangling/first.txt")
        self.assertEqual((status, body), (200, b"first"))
        self.assertLessEqual(wait_fds(self.server, self.fds_before), self.fds_before)

    def assert_cut_short_with(self, path, names):
        out = os.path.join(self.out, "cut.zip")
        rc, head, body = curl(self.server, path, out)
        self.assertEqual(rc, 18, head)  # curl: partial file
        self.assertIn("application/zip", head)
        # What arrived is still a whole archive of the entries sent before the failure.
        with zipfile.ZipFile(out) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), names)
        self.assert_still_serving()
        return body

    def test_dangling_link_cuts_the_transfer_after_a_finished_archive(self):
        self.assert_cut_short_with("/dangling/?zip", ["dangling/first.txt"])
        self.server.wait_console("Could not find file")
        self.assertIn("dangling/sub/gone", self.server.console())

    @unittest.skipIf(AS_ROOT, "root reads a file without permissions")
    def test_unreadable_file_cuts_the_transfer(self):
        self.assert_cut_short_with("/noperm_file/?zip", ["noperm_file/first.txt"])

    @unittest.skipIf(AS_ROOT, "root reads a folder without permissions")
    def test_unreadable_subfolder_cuts_the_transfer_at_its_turn(self):
        self.assert_cut_short_with("/noperm_dir_inside/?zip", ["noperm_dir_inside/first.txt"])

    @unittest.skipIf(AS_ROOT, "root reads a folder without permissions")
    def test_unreadable_target_folder_sends_only_the_end_record(self):
        body = self.assert_cut_short_with("/noperm_dir/?zip", [])
        self.assertEqual(body, b"PK\x05\x06" + bytes(18))

    def test_link_ring_is_not_read_again(self):
        out = os.path.join(self.out, "ring.zip")
        rc, head, _ = curl(self.server, "/ring/?zip", out)
        self.assertEqual(rc, 0, head)
        with zipfile.ZipFile(out) as z:
            self.assertIsNone(z.testzip())
            names = z.namelist()
        # c is read directly and once more through a/to_c; self, a/to_c/to_a and c/to_a/to_c
        # each lead to a folder on their own way down and are not read.
        self.assertEqual(sorted(names), ["ring/a/to_c/file.txt", "ring/c/file.txt"])
        self.assert_still_serving()

    def test_client_that_goes_away_leaves_no_descriptor_open(self):
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
                s.sendall(b"GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
        self.assert_still_serving()


if __name__ == "__main__":
    unittest.main()
