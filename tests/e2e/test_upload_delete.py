"""PUT and DELETE against the real binary: the wire, the disk, and what a failed upload leaves."""

import hashlib
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from lopak_e2e import LopakServer, ServerTestCase, read_all, read_response

CURL = shutil.which("curl")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def tree(root):
    """Every path under root, hidden ones included, relative to it."""
    found = set()
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def supports_unnamed_files(folder):
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600)
    except OSError:
        return False
    os.close(fd)
    return True


def put_head(path, length=None, extra=""):
    framing = "Transfer-Encoding: chunked" if length is None else f"Content-Length: {length}"
    return f"PUT {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{framing}\r\n{extra}\r\n".encode()


def chunked(*pieces):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


class DescriptorChecks:
    """The server's open files and sockets before a test, and a poll for their return.

    Event descriptors (epoll, eventfd, timerfd) are left out: the server's I/O threads open
    them on first use, so their number grows with the first requests and tells of no leak.
    """

    def open_files_and_sockets(self):
        fd_dir = f"/proc/{self.server.process.pid}/fd"
        count = 0
        for name in os.listdir(fd_dir):
            try:
                if not os.readlink(os.path.join(fd_dir, name)).startswith("anon_inode:"):
                    count += 1
            except FileNotFoundError:
                pass  # closed while we looked
        return count

    def settled_fds(self):
        deadline = time.monotonic() + 2
        count = self.open_files_and_sockets()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.open_files_and_sockets()
            if now == count:
                return now
            count = now
        return count

    def wait_fds_back(self, timeout=10):
        deadline = time.monotonic() + timeout
        while (self.open_files_and_sockets() > self.baseline_fds
               and time.monotonic() < deadline):
            time.sleep(0.02)
        return self.open_files_and_sockets()


class UploadDeleteCase(DescriptorChecks, ServerTestCase):
    """Every test leaves the server serving and its descriptors where they were."""

    def setUp(self):
        self.server.request("GET", "/no-such-file")
        self.baseline_fds = self.settled_fds()

    def tearDown(self):
        self.assertTrue(self.server.alive(), self.server.stderr())
        self.assert_still_serving()

    def assert_still_serving(self):
        status, _, _ = self.server.request("GET", "/no-such-file")
        self.assertEqual(status, 404)
        self.assertLessEqual(self.wait_fds_back(), self.baseline_fds, "descriptors leaked")

    def open(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=10)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def assert_text_answer(self, answer, status, text):
        self.assertEqual((answer[0], answer[2]), (status, b"\r\n" + text.encode()))
        self.assertEqual(answer[1]["content-type"], "text/html; charset=utf-8")


class UploadTest(UploadDeleteCase):
    def test_curl_upload_of_a_large_file_does_not_wait_for_100_continue(self):
        if CURL is None:
            self.skipTest("curl is not installed")
        scratch = tempfile.mkdtemp(prefix="lopak-upload-src-")
        self.addCleanup(shutil.rmtree, scratch, True)
        source = os.path.join(scratch, "big.bin")
        digest = hashlib.sha256()
        with open(source, "wb") as f:
            for _ in range(65):
                block = os.urandom(1 << 20)
                f.write(block)
                digest.update(block)
            tail = os.urandom(12345)
            f.write(tail)
            digest.update(tail)
        answer = os.path.join(scratch, "answer")
        # curl waits this long for "100 Continue" before it sends the body anyway, so a server
        # that never sends it cannot finish in time.
        expect_wait = 90
        result = subprocess.run(
            [CURL, "-sS", "--expect100-timeout", str(expect_wait), "-T", source, "-o", answer,
             "-w", "%{http_code} %{time_total}", self.server.url("/big.bin")],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        code, total = result.stdout.split()
        self.assertEqual(code, "200")
        self.assertLess(float(total), expect_wait)
        self.assertEqual(read_file(answer), b"\r\nUpload success: /big.bin")
        on_disk = self.path("big.bin")
        self.assertEqual(os.path.getsize(on_disk), 65 * (1 << 20) + 12345)
        with open(on_disk, "rb") as f:
            self.assertEqual(hashlib.file_digest(f, "sha256").hexdigest(), digest.hexdigest())

    def test_expect_continue_gets_100_before_the_body_is_sent(self):
        with self.open() as s:
            s.sendall(put_head("/expect.txt", 5, "Expect: 100-continue\r\n"))
            interim = b""
            while b"\r\n\r\n" not in interim:
                chunk = s.recv(4096)
                self.assertTrue(chunk, "closed before 100 Continue")
                interim += chunk
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim)
            s.sendall(b"hello")
            status, _, body, _ = read_response(s)
        self.assertEqual((status, body), (200, b"\r\nUpload success: /expect.txt"))
        self.assertEqual(read_file(self.path("expect.txt")), b"hello")

    def test_chunked_body_is_stored_whole(self):
        # Chunks smaller than, larger than and exactly one write block.
        pieces = [b"first ", os.urandom(300_000), b"x" * 262_144, b" last"]
        with self.open() as s:
            s.sendall(put_head("/chunked.bin") + chunked(*pieces))
            status, _, body, _ = read_response(s)
        self.assertEqual((status, body), (200, b"\r\nUpload success: /chunked.bin"))
        self.assertEqual(read_file(self.path("chunked.bin")), b"".join(pieces))

    def test_empty_body_gives_an_empty_file_also_over_an_existing_one(self):
        self.write("was_full.txt", b"former content")
        for name in ("fresh_empty.txt", "was_full.txt"):
            with self.subTest(name=name):
                answer = self.server.request("PUT", "/" + name, body=b"")
                self.assert_text_answer(answer, 200, "Upload success: /" + name)
                self.assertEqual(read_file(self.path(name)), b"")

    def test_missing_folders_are_created_with_the_usual_modes(self):
        mask = current_umask()
        answer = self.server.request("PUT", "/docs/new/a.txt", body=b"nested")
        self.assert_text_answer(answer, 200, "Upload success: /docs/new/a.txt")
        self.assertEqual(read_file(self.path("docs/new/a.txt")), b"nested")
        for folder in ("docs", "docs/new"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(folder)).st_mode), 0o777 & ~mask)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("docs/new/a.txt")).st_mode),
                         0o666 & ~mask)

    def test_path_ending_in_slash_is_a_path_error_and_creates_nothing(self):
        before = tree(self.root)
        # (URL path as sent, decoded URL path): an empty name, a NUL in the name or the folders.
        cases = [("/newdir/", "/newdir/"), ("/deeper/still/", "/deeper/still/"),
                 ("/plain.txt/", "/plain.txt/"), ("/a%00b.txt", "/a\0b.txt"),
                 ("/new%00dir/b.txt", "/new\0dir/b.txt")]
        for sent, decoded in cases:
            with self.subTest(path=sent):
                answer = self.server.request("PUT", sent, body=b"data")
                self.assert_text_answer(answer, 500, "Path error: " + decoded)
        self.assertEqual(tree(self.root), before)
        self.assertIn("Path error: /newdir/", self.server.wait_console("Path error: /newdir/"))

    def test_query_plays_no_part_in_the_target(self):
        answer = self.server.request("PUT", "/q.txt?zip&name=other.txt", body=b"query")
        self.assert_text_answer(answer, 200, "Upload success: /q.txt")
        self.assertEqual(read_file(self.path("q.txt")), b"query")
        self.assertFalse(any("other" in p or "?" in p for p in tree(self.root)))

    def test_replacing_an_existing_file_keeps_its_mode(self):
        target = self.write("keep_mode.sh", b"#!/bin/sh\necho old\n")
        os.chmod(target, 0o751)
        answer = self.server.request("PUT", "/keep_mode.sh", body=b"#!/bin/sh\necho new\n")
        self.assert_text_answer(answer, 200, "Upload success: /keep_mode.sh")
        self.assertEqual(read_file(target), b"#!/bin/sh\necho new\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o751)

    def test_upload_through_a_link_writes_the_linked_file(self):
        real = self.write("real/data.txt", b"old")
        link = self.path("link.txt")
        os.symlink(real, link)
        answer = self.server.request("PUT", "/link.txt", body=b"through the link")
        self.assert_text_answer(answer, 200, "Upload success: /link.txt")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(read_file(real), b"through the link")

    def test_answer_names_the_decoded_url_path_html_encoded(self):
        answer = self.server.request("PUT", "/a%26b%3Cc%20d.txt", body=b"odd")
        self.assert_text_answer(answer, 200, "Upload success: /a&amp;b&lt;c d.txt")
        self.assertEqual(read_file(self.path("a&b<c d.txt")), b"odd")

    def test_method_in_any_letter_case_uploads(self):
        answer = self.server.request("pUt", "/lower.txt", body=b"case")
        self.assert_text_answer(answer, 200, "Upload success: /lower.txt")
        self.assertEqual(read_file(self.path("lower.txt")), b"case")


class DeleteTest(UploadDeleteCase):
    def test_delete_of_a_found_file_in_each_way(self):
        # (URL path, file that must go, files that must stay)
        cases = [
            ("/gone.txt", "gone.txt", ["stay.txt"]),
            ("/docs/", "docs/index.html", ["docs/other.txt"]),
            ("/about", "about.html", ["stay.txt"]),
        ]
        for url_path, removed, kept in cases:
            with self.subTest(url_path=url_path):
                self.write(removed, b"to be removed")
                for name in kept:
                    self.write(name, b"to be kept")
                answer = self.server.request("DELETE", url_path)
                self.assert_text_answer(answer, 200, "Delete success: " + url_path)
                self.assertFalse(os.path.lexists(self.path(removed)))
                for name in kept:
                    self.assertEqual(read_file(self.path(name)), b"to be kept")
        self.assertTrue(os.path.isdir(self.path("docs")))

    def test_delete_with_curl(self):
        if CURL is None:
            self.skipTest("curl is not installed")
        self.write("curl_gone.txt", b"x")
        result = subprocess.run([CURL, "-sS", "-X", "DELETE", self.server.url("/curl_gone.txt")],
                                capture_output=True, timeout=30)
        self.assertEqual(result.stdout, b"\r\nDelete success: /curl_gone.txt")
        self.assertFalse(os.path.exists(self.path("curl_gone.txt")))

    def test_delete_of_a_missing_file_is_not_found(self):
        answer = self.server.request("DELETE", "/never_there.txt")
        self.assert_text_answer(answer, 404, "Not found: /never_there.txt")

    def test_delete_of_a_folder_without_index_lists_it_and_removes_nothing(self):
        self.write("plain/one.txt", b"1")
        status, _, body = self.server.request("DELETE", "/plain/",
                                              headers={"User-Agent": "curl/8.0"})
        self.assertEqual(status, 200)
        self.assertIn(b"one.txt", body)
        self.assertEqual(read_file(self.path("plain/one.txt")), b"1")


class ReadOnlyTest(UploadDeleteCase):
    server_args = ("--readonly", "TRUE")

    @classmethod
    def populate(cls, root):
        os.makedirs(f"{root}/docs")
        for name in ("keep.txt", "docs/index.html", "about.html"):
            with open(f"{root}/{name}", "wb") as f:
                f.write(b"original " + name.encode())

    def test_put_and_delete_are_refused_and_the_disk_is_unchanged(self):
        before = {p: read_file(self.path(p)) for p in tree(self.root) if os.path.isfile(self.path(p))}
        before_tree = tree(self.root)
        cases = [
            ("PUT", "/keep.txt", b"overwrite"),
            ("PUT", "/new/deep/file.txt", b"new"),
            ("PUT", "/ends-in-slash/", b"name check comes later"),
            ("put", "/keep.txt", b""),
            ("DELETE", "/keep.txt", None),
            ("DELETE", "/docs/", None),
            ("DELETE", "/about", None),
        ]
        for method, path, body in cases:
            with self.subTest(method=method, path=path):
                answer = self.server.request(method, path, body=body)
                self.assert_text_answer(answer, 500, "Read-only: " + path)
        self.assertEqual(tree(self.root), before_tree)
        self.assertEqual({p: read_file(self.path(p)) for p in before}, before)
        self.assertIn("Read-only: /new/deep/file.txt",
                      self.server.wait_console("Read-only: /new/deep/file.txt"))

    def test_delete_of_a_missing_file_is_still_not_found(self):
        answer = self.server.request("DELETE", "/missing.txt")
        self.assert_text_answer(answer, 404, "Not found: /missing.txt")


class FailedUploadTest(UploadDeleteCase):
    """Uploads that cannot finish leave the former file, or none, and nothing else."""

    @classmethod
    def populate(cls, root):
        os.makedirs(f"{root}/folder/inner")
        with open(f"{root}/folder/inner/x.txt", "wb") as f:
            f.write(b"inside")
        with open(f"{root}/plain.txt", "wb") as f:
            f.write(b"I am a file")
        with open(f"{root}/former.bin", "wb") as f:
            f.write(b"former content")

    def assert_nothing_changed(self, before):
        self.assertLessEqual(self.wait_fds_back(), self.baseline_fds, "descriptors leaked")
        self.assertEqual(tree(self.root), before)
        self.assertEqual(read_file(self.path("former.bin")), b"former content")
        self.assertEqual(read_file(self.path("plain.txt")), b"I am a file")
        self.assertEqual(read_file(self.path("folder/inner/x.txt")), b"inside")

    def test_put_onto_a_folder_or_across_a_file_fails_with_500(self):
        before = tree(self.root)
        cases = [
            ("/", "Is a directory"),  # the root itself
            ("/folder", "Is a directory"),
            ("/folder/inner", "Is a directory"),
            ("/plain.txt/child.txt", "Not a directory"),
            ("/plain.txt/deeper/child.txt", "Not a directory"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                status, _, body = self.server.request("PUT", path, body=b"replacement")
                self.assertEqual(status, 500)
                self.assertIn(reason.encode(), body)
                self.assertIn(reason, self.server.wait_console(reason))
                self.assert_nothing_changed(before)

    def test_body_that_breaks_off_leaves_no_trace(self):
        before = tree(self.root)
        big = os.urandom(700_000)
        cases = [
            ("new target, length", "/broken_new.bin", put_head("/broken_new.bin", 2_000_000) + big),
            ("old target, length", "/former.bin", put_head("/former.bin", 2_000_000) + big),
            ("old target, chunked", "/former.bin",
             put_head("/former.bin") + b"%x\r\n" % 1_000_000 + big),
            ("old target, head only", "/former.bin", put_head("/former.bin", 10)),
        ]
        for label, path, data in cases:
            with self.subTest(label):
                with self.open() as s:
                    s.sendall(data)
                    # The server must not answer success for a body it did not get.
                    s.shutdown(socket.SHUT_WR)
                    reply = read_all(s, 10)
                self.assertNotIn(b"Upload success", reply)
                self.assert_nothing_changed(before)

    def test_readers_see_the_former_file_until_the_last_complete_upload_wins(self):
        bodies = [bytes([ord("A") + i]) * 600_000 for i in range(3)]
        half = 300_000
        sockets = [self.open() for _ in bodies]
        try:
            for s, body in zip(sockets, bodies):
                s.sendall(put_head("/former.bin", len(body)) + body[:half])
            # The uploads are under way: neither a download nor a listing sees them.
            status, _, content = self.server.request("GET", "/former.bin")
            self.assertEqual((status, content), (200, b"former content"))
            _, _, listing = self.server.request("GET", "/", headers={"User-Agent": "curl/8.0"})
            self.assertIn(b"former.bin", listing)
            if supports_unnamed_files(self.root):
                self.assertNotIn(b".lopak-upload", listing)
            finished = []
            for i in (2, 0, 1):
                sockets[i].sendall(bodies[i][half:])
                status, _, body, _ = read_response(sockets[i], 10)
                self.assertEqual((status, body), (200, b"\r\nUpload success: /former.bin"))
                finished.append(i)
                self.assertEqual(read_file(self.path("former.bin")), bodies[i])
        finally:
            for s in sockets:
                s.close()
            with open(self.path("former.bin"), "wb") as f:
                f.write(b"former content")
        self.assertEqual(finished, [2, 0, 1])
        self.assertFalse(any(".lopak-upload" in p for p in tree(self.root)))

    def test_many_concurrent_uploads_of_one_file_leave_one_whole_body(self):
        bodies = [bytes([ord("a") + i]) * (400_000 + i * 1000) for i in range(8)]
        results = [None] * len(bodies)

        def upload(i):
            results[i] = self.server.request("PUT", "/race.bin", body=bodies[i], timeout=30)[0]

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(bodies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * len(bodies))
        self.assertIn(read_file(self.path("race.bin")), bodies)
        self.assertFalse(any(".lopak-upload" in p for p in tree(self.root)))
        os.remove(self.path("race.bin"))


class SmallDiskTest(DescriptorChecks, unittest.TestCase):
    """A root on a 1 MiB tmpfs: a full disk, and the same file system mounted read-only."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lopak-small-disk-")
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", cls.root],
                               capture_output=True, text=True)
        if mount.returncode != 0:
            os.rmdir(cls.root)
            raise unittest.SkipTest("cannot mount a tmpfs here: " + mount.stderr.strip())
        with open(f"{cls.root}/keep.bin", "wb") as f:
            f.write(b"k" * 100_000)
        cls.server = LopakServer(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        subprocess.run(["umount", cls.root], check=False)
        os.rmdir(cls.root)

    def setUp(self):
        self.server.request("GET", "/no-such-file")
        self.baseline_fds = self.settled_fds()

    def put_too_much(self, path):
        """PUTs 4 MiB; returns the status, or None when the server cut the connection."""
        body = b"z" * (4 << 20)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            try:
                s.sendall(put_head(path, len(body)) + body)
            except OSError:
                pass
            try:
                status, _, answer, _ = read_response(s, 10)
            except (OSError, EOFError):
                return None, b""
            return status, answer

    def test_full_disk_keeps_the_former_file_and_frees_the_space(self):
        free_before = os.statvfs(self.root).f_bfree
        for path in ("/keep.bin", "/new.bin"):
            with self.subTest(path=path):
                status, answer = self.put_too_much(path)
                self.assertIn(status, (500, None))
                if status == 500:
                    self.assertIn(b"No space left on device", answer)
                self.assertLessEqual(self.wait_fds_back(), self.baseline_fds)
                self.assertEqual(os.listdir(self.root), ["keep.bin"])
                self.assertEqual(read_file(f"{self.root}/keep.bin"), b"k" * 100_000)
                self.assertEqual(os.statvfs(self.root).f_bfree, free_before)
        self.assertIn("No space left on device",
                      self.server.wait_console("No space left on device"))
        # The space is back: an upload that fits goes through.
        status, _, body = self.server.request("PUT", "/small.txt", body=b"fits")
        self.assertEqual((status, body), (200, b"\r\nUpload success: /small.txt"))
        os.remove(f"{self.root}/small.txt")

    def test_read_only_file_system_refuses_put_and_delete_with_500(self):
        remount = subprocess.run(["mount", "-o", "remount,ro", self.root], capture_output=True)
        if remount.returncode != 0:
            self.skipTest("cannot remount read-only")
        try:
            for method, body in (("PUT", b"new"), ("DELETE", None)):
                with self.subTest(method=method):
                    status, _, answer = self.server.request(method, "/keep.bin", body=body)
                    self.assertEqual(status, 500)
                    self.assertIn(b"Read-only file system", answer)
                    self.assertEqual(read_file(f"{self.root}/keep.bin"), b"k" * 100_000)
        finally:
            subprocess.run(["mount", "-o", "remount,rw", self.root], check=True)
        self.assertLessEqual(self.wait_fds_back(), self.baseline_fds)
        self.assertIn("Read-only file system", self.server.wait_console("Read-only file system"))


if __name__ == "__main__":
    unittest.main()
