"""Faults around the real binary: clients that leave in the middle of an answer or an upload,
a closed or stalled standard output, a full disk, and files that change while they are sent.
After each the server answers the next request, leaves no temporary file, loses no former
content, and gives back every descriptor the fault took."""

import io
import os
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

from lopak_e2e import (BufferedSocket, LopakServer, LopakServerWithOutput, ServerTestCase,
                       fds_back, memory_faults, read_all, read_response, read_responses,
                       read_until, settled_console, settled_fds, wait_until, warm_up)

HOST = b"Host: 127.0.0.1\r\n"
MIB = 1 << 20
# What a file is cut to while it is sent: less than the client has already received.
CUT = 64 * 1024


def fingerprint(data):
    return (len(data), zlib.crc32(data))


def snapshot(root):
    """Every path under root (hidden ones included) with the length and CRC-32 of its content."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(folder, name), root)] = "folder"
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = fingerprint(f.read())
    return found


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def small_window_socket(port):
    """A connection whose receive window is small, so that the server's writes stall as soon as
    the client stops reading."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def read_head_and(sock, count):
    """Reads the answer's head and at least `count` bytes after it; returns (head, body so
    far)."""
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < count:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


def dechunk(data):
    """The payload of a chunked body and whether its last chunk arrived."""
    payload, position = [], 0
    while True:
        end = data.find(b"\r\n", position)
        if end < 0:
            return b"".join(payload), False
        size = int(data[position:end].split(b";")[0], 16)
        if size == 0:
            return b"".join(payload), True
        start = end + 2
        payload.append(data[start:start + size])
        if len(data) < start + size + 2:
            return b"".join(payload), False
        position = start + size + 2


def leave(sock, how):
    """Ends a connection from the client's side: "close" sends a FIN, "reset" an RST, and
    "half" only ends the sending side and reads what the server still answers; returns that."""
    answer = b""
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif how == "half":
        sock.shutdown(socket.SHUT_WR)
        answer = read_all(sock, 10)
    sock.close()
    return answer


class FaultChecks:
    """Descriptors counted before each test and checked after it, with the server's health."""

    def setUp(self):
        self.baseline_fds = settled_fds(self.server)
        self.before = snapshot(self.root)

    def assert_recovered(self, changed=()):
        """The server serves, holds no more descriptors than before, left no temporary file and
        lost nothing; `changed` names the files and folders the test itself changed."""
        self.assertTrue(self.server.alive(), self.server.stderr()[-3000:])
        self.assertEqual(memory_faults(self.server), "")
        status, _, body = self.server.request("GET", "/a.txt")
        self.assertEqual((status, body), (200, b"hello"))
        self.assertTrue(fds_back(self.server, self.baseline_fds),
                        (self.server.open_fds(), self.baseline_fds))
        now = snapshot(self.root)
        self.assertEqual([p for p in now if ".lopak-upload-" in p], [])

        def kept(found):
            return {p: h for p, h in found.items()
                    if not any(p == c or p.startswith(c + "/") for c in changed)}
        self.assertEqual(kept(now), kept(self.before))


class ClientGoneTest(FaultChecks, ServerTestCase):
    SIZE = 32 * MIB

    @classmethod
    def populate(cls, root):
        cls.big = os.urandom(cls.SIZE)
        write(os.path.join(root, "big.bin"), cls.big)
        write(os.path.join(root, "zipme", "big.bin"), cls.big)
        write(os.path.join(root, "zipme", "later", "small.txt"), b"small")
        write(os.path.join(root, "a.txt"), b"hello")
        write(os.path.join(root, "former.txt"), b"former content")
        for i in range(4000):
            write(os.path.join(root, "many", f"{i:05d}-" + "n" * 150 + ".txt"), b"")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        warm_up(cls.server, "/a.txt")

    def test_client_leaving_in_the_middle_of_an_answer(self):
        cases = [
            ("whole file", b"GET /big.bin HTTP/1.1\r\n" + HOST + b"\r\n"),
            ("range", b"GET /big.bin HTTP/1.1\r\n" + HOST + b"Range: bytes=1000-\r\n\r\n"),
            ("listing", b"GET /many/ HTTP/1.1\r\n" + HOST + b"\r\n"),
            ("zip", b"GET /zipme/?zip HTTP/1.1\r\n" + HOST + b"\r\n"),
            ("HEAD then whole file", b"HEAD /big.bin HTTP/1.1\r\n" + HOST + b"\r\n" +
             b"GET /big.bin HTTP/1.1\r\n" + HOST + b"\r\n"),
        ]
        for name, request in cases:
            for how in ("close", "reset"):
                for when in ("at once", "after the head"):
                    with self.subTest(name, how=how, when=when):
                        s = small_window_socket(self.server.port)
                        s.sendall(request)
                        if when == "after the head":
                            head, _ = read_head_and(s, 128 * 1024)
                            self.assertTrue(head.startswith(b"HTTP/1.1 20"), head[:60])
                        leave(s, how)
                        self.assert_recovered()

    def test_whole_file_download_cut_off_is_logged_once(self):
        s = small_window_socket(self.server.port)
        s.sendall(b"GET /big.bin?cut HTTP/1.1\r\n" + HOST + b"\r\n")
        read_head_and(s, 128 * 1024)
        leave(s, "reset")
        self.assert_recovered()
        console = settled_console(self.server)
        after = console[console.index("/big.bin?cut\n"):]
        self.assertEqual(len([l for l in after.split("\n") if l.startswith("Output aborted: ")]), 1)

    def test_client_leaving_in_the_middle_of_an_upload(self):
        # The former content of the target survives, and the partial body is removed.
        part = b"u" * MIB
        cases = [
            ("length, onto an existing file", b"/former.txt", b"Content-Length: %d\r\n" % (8 * MIB), part),
            ("length, a new file", b"/new.bin", b"Content-Length: %d\r\n" % (8 * MIB), part),
            ("chunked, onto an existing file", b"/former.txt", b"Transfer-Encoding: chunked\r\n",
             b"%x\r\n%s\r\n" % (len(part), part)),
            ("chunked, cut inside a chunk size line", b"/new.bin", b"Transfer-Encoding: chunked\r\n",
             b"%x\r\n%s\r\n1" % (len(part), part)),
            ("head only", b"/former.txt", b"Content-Length: 10\r\n", b""),
        ]
        for name, path, framing, sent in cases:
            for how in ("close", "reset", "half"):
                with self.subTest(name, how=how):
                    s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                    s.sendall(b"PUT " + path + b" HTTP/1.1\r\n" + HOST + framing + b"\r\n" + sent)
                    # Leave once the upload holds its file open, so that the fault hits the
                    # copy of the body rather than the head.
                    self.assertTrue(
                        wait_until(lambda: self.server.open_fds() > self.baseline_fds + 1, 5))
                    answer = leave(s, how)
                    # A client that still listens may hear of the failure, never of a success.
                    self.assertNotRegex(answer[:12], rb"^HTTP/1\.1 2")
                    self.assert_recovered()


class StandardOutputTest(unittest.TestCase):
    """The console is not a terminal: it may be missing entirely or a pipe nobody reads."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lopak-stdout-")
        self.addCleanup(shutil.rmtree, self.root, True)
        write(os.path.join(self.root, "a.txt"), b"hello")
        write(os.path.join(self.root, "dir", "d.txt"), b"ddd")

    def start(self, stdout, preexec=None):
        server = LopakServerWithOutput(self.root, stdout, preexec=preexec)
        self.addCleanup(server.stop)
        return server

    def exercise(self, server, rounds):
        """Requests of every road; each answer must be exactly its own bytes."""
        for i in range(rounds):
            status, _, body = server.request("GET", "/a.txt")
            self.assertEqual((status, body), (200, b"hello"))
            status, _, body = server.request("GET", f"/missing-{i}")
            self.assertEqual((status, body), (404, f"\r\nNot found: /missing-{i}".encode()))
            status, _, body = server.request("PUT", f"/up/{i}.txt", body=b"uploaded %d" % i)
            self.assertEqual((status, body), (200, f"\r\nUpload success: /up/{i}.txt".encode()))
            status, _, body = server.request("GET", "/dir/?zip")
            self.assertEqual(status, 200)
            with zipfile.ZipFile(io.BytesIO(body)) as archive:
                self.assertEqual(archive.namelist(), ["dir/d.txt"])
                self.assertIsNone(archive.testzip())
            status, _, body = server.request("GET", "/dir/")
            self.assertEqual(status, 200)
            self.assertNotIn(b"] - 127.0.0.1 - ", body)
            status, _, body = server.request("DELETE", f"/up/{i}.txt")
            self.assertEqual((status, body), (200, f"\r\nDelete success: /up/{i}.txt".encode()))
        self.assertEqual(snapshot(self.root),
                         {"a.txt": fingerprint(b"hello"), "dir": "folder",
                          "dir/d.txt": fingerprint(b"ddd"), "up": "folder"})
        self.assertTrue(server.alive(), server.stderr()[-3000:])
        self.assertEqual(memory_faults(server), "")

    def test_closed_standard_output(self):
        # The process starts with no descriptor 1: whatever it opens first takes that number,
        # and console lines must not end up in a client's answer or in a file.
        server = self.start(subprocess.DEVNULL, preexec=lambda: os.close(1))
        self.exercise(server, 30)
        try:
            one = os.readlink(f"/proc/{server.process.pid}/fd/1")
        except FileNotFoundError:
            one = None
        if one is not None:
            self.assertFalse(one.startswith("socket:") or one.startswith(self.root), one)

    def test_full_pipe_never_stalls_the_answers(self):
        read_end, write_end = os.pipe()
        unread = os.fdopen(read_end, "rb", buffering=0)
        self.addCleanup(unread.close)
        server = self.start(write_end)
        os.close(write_end)
        # Several megabytes of log lines: far past the pipe's 64 KiB and any queue of lines.
        path = "/missing-" + "x" * 3000
        expected = ("\r\nNot found: " + path).encode()
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            reader = BufferedSocket(s)
            for _ in range(3000):
                reader.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                answers, _ = read_responses(reader, 1)
                self.assertEqual((answers[0][0], answers[0][2]), (404, expected))
        self.exercise(server, 3)
        # Nobody will ever read: the console writes now fail with EPIPE, never with SIGPIPE.
        unread.close()
        self.exercise(server, 10)


class OutOfDescriptorsTest(unittest.TestCase):
    LIMIT = 128

    def test_accepting_resumes_once_descriptors_are_free(self):
        root = tempfile.mkdtemp(prefix="lopak-descriptors-")
        self.addCleanup(shutil.rmtree, root, True)
        write(os.path.join(root, "a.txt"), b"hello")
        server = LopakServerWithOutput(
            root, subprocess.DEVNULL,
            preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT)))
        self.addCleanup(server.stop)
        idle = [socket.create_connection(("127.0.0.1", server.port), timeout=10)
                for _ in range(2 * self.LIMIT)]
        try:
            self.assertTrue(wait_until(lambda: server.open_fds() >= self.LIMIT, 5))
            # The last connections wait in the backlog; one of them asks while none is free.
            waiting = idle.pop()
            waiting.sendall(b"GET /a.txt HTTP/1.1\r\n" + HOST + b"\r\n")
        finally:
            for s in idle:
                s.close()
        status, _, body, _ = read_response(waiting, 10)
        waiting.close()
        self.assertEqual((status, body), (200, b"hello"))
        self.assertEqual(server.request("GET", "/a.txt")[::2], (200, b"hello"))
        self.assertTrue(server.alive(), server.stderr()[-3000:])
        self.assertEqual(memory_faults(server), "")


class FullDiskTest(FaultChecks, unittest.TestCase):
    """The root is a 2 MiB tmpfs that an upload of 4 MiB fills."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lopak-full-disk-")
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", cls.root],
                               capture_output=True, text=True)
        if mount.returncode != 0:
            os.rmdir(cls.root)
            raise unittest.SkipTest("mounting a tmpfs is not permitted here: " + mount.stderr.strip())
        write(os.path.join(cls.root, "a.txt"), b"hello")
        write(os.path.join(cls.root, "keep.bin"), os.urandom(300 * 1024))
        os.makedirs(os.path.join(cls.root, "sub"))
        cls.server = LopakServer(cls.root)
        warm_up(cls.server, "/a.txt")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        subprocess.run(["umount", cls.root], check=False)
        os.rmdir(cls.root)

    def test_upload_onto_a_full_disk_keeps_the_former_file_and_frees_the_space(self):
        body = os.urandom(4 * MIB)
        free_before = os.statvfs(self.root).f_bfree
        cases = [
            ("/keep.bin", b"Content-Length: %d\r\n" % len(body), body),
            ("/keep.bin", b"Transfer-Encoding: chunked\r\n",
             b"".join(b"%x\r\n%s\r\n" % (64 * 1024, body[i:i + 64 * 1024])
                      for i in range(0, len(body), 64 * 1024)) + b"0\r\n\r\n"),
            ("/new.bin", b"Content-Length: %d\r\n" % len(body), body),
            ("/sub/new.bin", b"Transfer-Encoding: chunked\r\n",
             b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)),
        ]
        for path, framing, payload in cases:
            with self.subTest(path, framing=framing):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                    s.sendall(b"PUT " + path.encode() + b" HTTP/1.1\r\n" + HOST + framing + b"\r\n")
                    try:
                        s.sendall(payload)
                    except OSError:
                        pass  # the server stops reading once the disk is full
                    try:
                        status, headers, answer, _ = read_response(s, 10)
                    except (OSError, EOFError):
                        status = None
                if status is not None:
                    self.assertEqual(status, 500)
                    self.assertIn(b"No space left on device", answer)
                    self.assertEqual(headers.get("connection"), "close")
                self.assert_recovered()
                self.assertTrue(wait_until(lambda: os.statvfs(self.root).f_bfree == free_before, 5))
        # The space is back: an upload that fits goes through.
        status, _, body = self.server.request("PUT", "/small.txt", body=b"fits")
        self.assertEqual((status, body), (200, b"\r\nUpload success: /small.txt"))
        os.remove(os.path.join(self.root, "small.txt"))


class ChangingFileTest(FaultChecks, ServerTestCase):
    """Files removed, replaced or cut short while the server sends them."""

    SIZE = 32 * MIB

    @classmethod
    def populate(cls, root):
        cls.old = os.urandom(cls.SIZE)
        cls.new = os.urandom(cls.SIZE)
        write(os.path.join(root, "a.txt"), b"hello")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        warm_up(cls.server, "/a.txt")

    def tearDown(self):
        shutil.rmtree(os.path.join(self.root, "zipme"), ignore_errors=True)
        if os.path.exists(os.path.join(self.root, "big.bin")):
            os.remove(os.path.join(self.root, "big.bin"))

    def unlink(self, path):
        os.remove(path)

    def replace(self, path):
        write(path + ".next", self.new)
        os.rename(path + ".next", path)

    def truncate(self, path):
        os.truncate(path, CUT)

    def start_paused(self, request):
        """Sends the request and reads a little of the answer; the server then waits for the
        client, somewhere in the first few megabytes of the file."""
        s = small_window_socket(self.server.port)
        s.sendall(request)
        head, body = read_head_and(s, 256 * 1024)
        self.assertTrue(head.startswith(b"HTTP/1.1 20"), head[:60])
        return s, head, body

    def test_file_changed_while_it_is_sent(self):
        cases = [
            ("whole file", b"", 0),
            ("range", b"Range: bytes=1000-\r\n", 1000),
        ]
        changes = [("unlinked", self.unlink), ("replaced", self.replace),
                   ("cut short", self.truncate)]
        for name, range_field, start in cases:
            for change_name, change in changes:
                with self.subTest(name, change=change_name):
                    write(os.path.join(self.root, "big.bin"), self.old)
                    self.baseline_fds = settled_fds(self.server)
                    s, head, body = self.start_paused(
                        b"GET /big.bin HTTP/1.1\r\n" + HOST + range_field + b"\r\n")
                    expected = self.old[start:]
                    self.assertIn(b"\r\nContent-Length: %d\r\n" % len(expected), head + b"\r\n")
                    change(os.path.join(self.root, "big.bin"))
                    rest, ended = read_until(s, lambda data: len(body) + len(data) >= len(expected))
                    s.close()
                    body += rest
                    if change_name == "cut short":
                        # Fewer bytes than declared, and the connection ended to say so. What
                        # was still queued past the cut is not checked: a file sent straight
                        # from the page cache shows the cut there too.
                        self.assertTrue(ended)
                        self.assertLess(len(body), len(expected))
                        self.assertEqual(body[:CUT - start], expected[:CUT - start])
                    else:
                        # The open file keeps the former bytes: all of them, or a prefix of
                        # them with the connection ended.
                        self.assertEqual(body, expected[:len(body)])
                        self.assertTrue(len(body) == len(expected) or ended)
                    self.assert_recovered(changed=("big.bin",))

    def folder_listed(self, folder, before):
        """Makes a subfolder that the folder lists before (or after) its file big.bin; None
        when no name tried lands there."""
        for i in range(40):
            path = os.path.join(folder, f"later{i}")
            os.makedirs(path)
            if (os.listdir(folder).index(f"later{i}") < os.listdir(folder).index("big.bin")) == before:
                return path
            os.rmdir(path)
        return None

    def zip_paused(self, change):
        """Downloads /zipme/?zip, applying `change` while big.bin is being sent; returns the
        archive's bytes and whether its last chunk arrived."""
        self.baseline_fds = settled_fds(self.server)
        s, head, body = self.start_paused(b"GET /zipme/?zip HTTP/1.1\r\n" + HOST + b"\r\n")
        self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
        change()
        rest, ended = read_until(s, lambda data: data.endswith(b"\r\n0\r\n\r\n"))
        s.close()
        payload, complete = dechunk(body + rest)
        self.assertTrue(complete or ended)
        return payload, complete

    def test_file_changed_while_it_is_zipped(self):
        zipme = os.path.join(self.root, "zipme")
        big = os.path.join(zipme, "big.bin")
        changes = [("replaced", self.replace), ("cut short", self.truncate), ("unlinked", self.unlink)]
        for name, change in changes:
            with self.subTest(name):
                write(big, self.old)
                write(os.path.join(zipme, "later", "small.txt"), b"small")
                payload, complete = self.zip_paused(lambda: change(big))
                self.assertTrue(complete, "the archive ended before its last chunk")
                with zipfile.ZipFile(io.BytesIO(payload)) as archive:
                    # Breadth first: the file of the folder, then that of its subfolder.
                    self.assertEqual(archive.namelist(), ["zipme/big.bin", "zipme/later/small.txt"])
                    # Every entry describes exactly the bytes that were sent for it.
                    self.assertIsNone(archive.testzip())
                    stored = archive.read("zipme/big.bin")
                if name == "cut short":
                    # Stored as it was read: more than the file now holds.
                    self.assertGreater(len(stored), CUT)
                    self.assertLess(len(stored), self.SIZE)
                    self.assertEqual(stored, self.old[:len(stored)])
                else:
                    self.assertEqual(stored, self.old)
                self.assert_recovered(changed=("zipme",))
                shutil.rmtree(zipme)

    def test_folder_removed_while_it_is_zipped(self):
        # A subfolder the walk has queued is skipped when it is gone at its turn; one the
        # folder lists only after the file was seen by the walk and then vanished, so the
        # road stops: the archive is finished without it and the transfer cut.
        zipme = os.path.join(self.root, "zipme")
        for queued in (True, False):
            with self.subTest(queued=queued):
                write(os.path.join(zipme, "big.bin"), self.old)
                later = self.folder_listed(zipme, before=queued)
                if later is None:
                    self.skipTest("no folder name lands on that side of big.bin here")
                write(os.path.join(later, "small.txt"), b"small")
                payload, complete = self.zip_paused(lambda: shutil.rmtree(later))
                self.assertEqual(complete, queued)
                with zipfile.ZipFile(io.BytesIO(payload)) as archive:
                    self.assertEqual(archive.namelist(), ["zipme/big.bin"])
                    self.assertIsNone(archive.testzip())
                    self.assertEqual(archive.read("zipme/big.bin"), self.old)
                self.assert_recovered(changed=("zipme",))
                shutil.rmtree(zipme)


if __name__ == "__main__":
    unittest.main()
