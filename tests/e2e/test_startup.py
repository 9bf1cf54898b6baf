"""Start-up of the real binary: console bytes, prompts, start-up errors."""

import base64
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import tempfile
import termios
import time
import unittest

from lopak_e2e import BINARY, LopakServer, free_port, read_response

START_LINE = re.compile(rb"\r\nStarting Lopak \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n")
DEFAULT_HEADERS = "access-control-allow-origin:*||x-server:Kavup||x-version:1.0.0"
ALL_PROMPTS = ("urls(default: http://*:713/): root(default: {cwd}): index(default: index.html): "
               "404(default: 404.html): suffix(default: .html): charset(default: utf-8): "
               "readonly(default: false): auth(user:pass): headers(k1:v1||k2:v2): ")


def usage(url, root, readonly="false", headers=DEFAULT_HEADERS, prefix=None, upload=True):
    """The console text after the banner line, each section followed by the console's line feed."""
    prefix = prefix or url
    sections = [
        f"----- Silent startup\r\n--urls {prefix} --root {root} --index index.html --404 404.html "
        f"--suffix .html --charset utf-8 --readonly {readonly} --auth user:pass "
        f"--headers {headers}\r\n",
        f"----- List\r\ncurl {url}\r\ncurl {url} -u user:pass\r\n(iwr {url}).content\r\n",
        f"----- Download\r\ncurl {url}file.exe -O\r\ncurl {url}/dir/?zip\r\n"
        f"iwr {url}file.exe -outfile file.exe\r\n",
    ]
    if upload:
        sections += [
            f"----- Upload\r\ncurl {url} -T file.ext\r\ncurl {url}dir/rename.ext -T file.ext\r\n"
            f"iwr {url}dir/rename.ext -method put -infile file.ext\r\n",
            f"----- Delete\r\ncurl {url}file.ext -X delete\r\niwr {url}file.ext -method delete\r\n",
        ]
    return "".join(s + "\n" for s in sections)


def split_start_line(test, console):
    """Asserts the console begins with the start line; returns what follows it."""
    data = console.encode()
    match = START_LINE.match(data)
    test.assertIsNotNone(match, data[:80])
    return data[match.end():].decode()


def wait_for(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class StartWithArgumentsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lopak-root-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def start(self, args):
        server = LopakServer(self.root, args)
        self.addCleanup(server.stop)
        return server

    def test_banner_and_all_usage_sections(self):
        server = self.start(["--auth", "user:pw"])
        url = server.url()
        text = server.wait_console("file.ext -method delete\r\n\n")
        rest = split_start_line(self, text)
        self.assertEqual(rest, f"Visit {url} , Auth user , ReadOnly false\r\n\n"
                         + usage(url, self.root))

    def test_read_only_hides_upload_and_delete(self):
        server = self.start(["--readonly", "True", "--headers", "x-a:1||x-b:2:3||skipped"])
        url = server.url()
        text = server.wait_console("-outfile file.exe\r\n\n")
        rest = split_start_line(self, text)
        self.assertEqual(rest, f"Visit {url} , Auth anonymous , ReadOnly True\r\n\n"
                         + usage(url, self.root, readonly="True", headers="x-a:1||x-b:2:3||skipped",
                                 upload=False))
        status, headers, _ = server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual((headers.get("x-a"), headers.get("x-b")), ("1", "2"))
        self.assertNotIn("x-server", headers)

    def test_missing_root_and_ignored_arguments_still_start(self):
        missing = os.path.join(self.root, "not", "there") + "/"
        server = self.start(["stray", "--root", missing, "--root", self.root, "--URLS", "x"])
        text = server.wait_console("-method delete\r\n\n")
        self.assertIn(f" --root {missing} --index ", text)
        status, _, _ = server.request("GET", "/")
        self.assertEqual(status, 404)

    def test_closed_standard_output_does_not_end_the_process(self):
        port = free_port()
        process = subprocess.Popen(
            [BINARY, "--urls", f"http://127.0.0.1:{port}/", "--root", self.root],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        # Every console line after this goes to a pipe nobody reads: a write there must fail
        # quietly instead of raising SIGPIPE.
        process.stdout.close()

        def serves():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    return read_response(s)[0] == 200
            except OSError:
                return False

        self.assertTrue(wait_for(serves))
        for _ in range(5):
            self.assertTrue(serves())
        self.assertIsNone(process.poll())


class ConsoleProcessTest(unittest.TestCase):
    """Starts the binary itself, for starts the shared fixture cannot make (prompts, "*")."""

    def setUp(self):
        self.cwd = os.path.realpath(tempfile.mkdtemp(prefix="lopak-cwd-"))
        self.addCleanup(shutil.rmtree, self.cwd, True)
        with open(os.path.join(self.cwd, "a.txt"), "wb") as f:
            f.write(b"from cwd")

    def start(self, args_for_port=lambda port: [], answers_for_port=lambda port: ""):
        """Starts with arguments and standard input made for a free port; retries when another
        process took the port first."""
        for _ in range(10):
            port = free_port()
            logs = tempfile.mkdtemp(prefix="lopak-console-")
            self.addCleanup(shutil.rmtree, logs, True)
            out = open(os.path.join(logs, "out"), "w+b")
            err = open(os.path.join(logs, "err"), "w+b")
            self.addCleanup(err.close)
            self.addCleanup(out.close)
            process = subprocess.Popen([BINARY] + args_for_port(port), cwd=self.cwd,
                                       stdin=subprocess.PIPE, stdout=out, stderr=err)
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
            process.stdin.write(answers_for_port(port).encode())
            process.stdin.close()

            def ready():
                if process.poll() is not None:
                    return True
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        return True
                except OSError:
                    return False

            wait_for(ready)
            if process.poll() is None:
                self.port, self.process, self.out = port, process, out
                return
        err.seek(0)
        self.fail("server did not start: " + err.read().decode())

    def console(self, needle):
        wait_for(lambda: needle in self.read_console())
        return self.read_console()

    def read_console(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def get(self, path, auth=None):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            extra = f"Authorization: Basic {base64.b64encode(auth.encode()).decode()}\r\n" \
                if auth is not None else ""
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
            status, _, body, _ = read_response(s)
            return status, body

    def test_star_prefix_gives_localhost_examples(self):
        self.start(lambda port: ["--urls", f"http://*:{port}/"])
        text = self.console("-method delete\r\n\n")
        rest = split_start_line(self, text)
        prefix = f"http://*:{self.port}/"
        self.assertEqual(rest, f"Visit {prefix} , Auth anonymous , ReadOnly false\r\n\n"
                         + usage(f"http://localhost:{self.port}/", self.cwd, prefix=prefix))
        self.assertEqual(self.get("/a.txt"), (200, b"from cwd"))

    def test_nine_prompts_then_the_banner(self):
        self.start(answers_for_port=lambda port: f"http://127.0.0.1:{port}/\n" + "\n" * 8)
        text = self.console("-method delete\r\n\n")
        prompts = ALL_PROMPTS.format(cwd=self.cwd)
        self.assertTrue(text.startswith(prompts), text[:400])
        rest = split_start_line(self, text[len(prompts):])
        url = f"http://127.0.0.1:{self.port}/"
        self.assertEqual(rest, f"Visit {url} , Auth anonymous , ReadOnly false\r\n\n"
                         + usage(url, self.cwd))
        self.assertEqual(self.get("/a.txt"), (200, b"from cwd"))

    def test_answers_are_trimmed_but_auth_keeps_its_blanks(self):
        other = tempfile.mkdtemp(prefix="lopak-other-", dir=self.cwd)
        # urls, root, four empty answers, readonly, auth, headers.
        self.start(answers_for_port=lambda port: f"  http://127.0.0.1:{port}/ \n\t{other}  \n"
                   + "\n" * 4 + " TRUE \n u:p \n\n")
        text = self.console("-outfile file.exe\r\n\n")
        url = f"http://127.0.0.1:{self.port}/"
        self.assertIn(f"Visit {url} , Auth  u , ReadOnly TRUE\r\n\n", text)
        self.assertIn(f"--urls {url} --root {other} --index ", text)
        self.assertNotIn("----- Upload", text)
        self.assertEqual(self.get("/")[0], 401)
        self.assertEqual(self.get("/", auth="u:p")[0], 401)
        self.assertEqual(self.get("/", auth=" u:p ")[0], 200)

    def test_input_ending_early_keeps_the_defaults(self):
        # Only the prefix is answered; the other eight prompts meet the end of the input.
        self.start(answers_for_port=lambda port: f"http://127.0.0.1:{port}/\n")
        text = self.console("-method delete\r\n\n")
        prompts = ALL_PROMPTS.format(cwd=self.cwd)
        self.assertTrue(text.startswith(prompts), text[:400])
        rest = split_start_line(self, text[len(prompts):])
        url = f"http://127.0.0.1:{self.port}/"
        self.assertEqual(rest, f"Visit {url} , Auth anonymous , ReadOnly false\r\n\n"
                         + usage(url, self.cwd))
        self.assertEqual(self.get("/a.txt"), (200, b"from cwd"))


class TerminalPromptTest(unittest.TestCase):
    """Prompts on a terminal: the auth answer is typed without echo."""

    def setUp(self):
        self.cwd = os.path.realpath(tempfile.mkdtemp(prefix="lopak-cwd-"))
        self.addCleanup(shutil.rmtree, self.cwd, True)
        self.master, slave = pty.openpty()
        self.addCleanup(os.close, self.master)
        self.slave = slave
        self.addCleanup(os.close, slave)
        self.seen = b""

    def read_until(self, needle, timeout=20):
        deadline = time.monotonic() + timeout
        while needle not in self.seen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.seen += os.read(self.master, 65536)
                except OSError:
                    break
        self.assertIn(needle, self.seen)
        return self.seen

    def test_auth_answer_is_not_echoed_and_echo_comes_back(self):
        port = free_port()
        process = subprocess.Popen([BINARY], cwd=self.cwd, stdin=self.slave, stdout=self.slave,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        self.read_until(b"urls(default: http://*:713/): ")
        # The title goes out only because standard output is a terminal.
        self.assertTrue(self.seen.startswith(b"\x1b]0;KL(Kavup.Lopak)\x07urls(default: "),
                        self.seen[:80])
        os.write(self.master, f"http://127.0.0.1:{port}/\n".encode() + b"\n" * 6)
        before_auth = len(self.read_until(b"auth(user:pass): "))
        os.write(self.master, b"secret:pw\n")
        self.read_until(b"headers(k1:v1||k2:v2): ")
        # Only the program's own line feed, as the terminal shows it, stands between the two.
        between = self.seen[before_auth:self.seen.index(b"headers(k1:v1||k2:v2): ")]
        self.assertEqual(between, b"\r\n")
        self.assertTrue(termios.tcgetattr(self.slave)[3] & termios.ECHO)
        os.write(self.master, b"\n")
        self.read_until(b"-method delete")
        self.assertIn(b"Auth secret , ReadOnly false", self.seen)
        self.assertNotIn(b"secret:pw", self.seen)


class StartUpErrorTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lopak-root-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def run_failing(self, args):
        result = subprocess.run([BINARY, "--root", self.root] + args, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        self.assertNotEqual(result.returncode, 0, result)
        return result.stdout, result.stderr.decode("utf-8", "replace")

    def test_settings_that_cannot_be_applied_stop_before_any_output(self):
        cases = [
            (["--charset", "windows-1252"], "lopak::text::UnsupportedEncodingError: "
             "'windows-1252' is not a supported encoding name."),
            (["--charset", " utf-8"], "lopak::text::UnsupportedEncodingError: "),
            (["--charset", "UTF-7"], "lopak::text::Utf7DisabledError: "),
            (["--urls", "*:713/"], "lopak::http::ListenerError: "
             "Only Uri prefixes starting with 'http://' or 'https://' are supported."),
            (["--urls", "http://:713/"], "lopak::http::ListenerError: "
             "Only Uri prefixes with a valid hostname are supported."),
            (["--urls", "http://*:713"], "lopak::http::ListenerError: "
             "Only Uri prefixes ending in '/' are allowed."),
            (["--headers", "x-a:1||x-a:2"], "lopak::SettingsError: "
             "An item with the same key has already been added. Key: x-a"),
        ]
        for args, report in cases:
            with self.subTest(args=args):
                stdout, stderr = self.run_failing(args)
                self.assertEqual(stdout, b"")
                self.assertTrue(stderr.startswith("Unhandled exception. " + report), stderr)
                self.assertEqual(stderr.count("\n"), 1, stderr)

    def test_refused_charset_at_the_prompt(self):
        result = subprocess.run([BINARY], cwd=self.root, input=b"\n\n\n\n\nutf-7\n\n\n\n",
                                capture_output=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(),
                         ALL_PROMPTS.format(cwd=os.path.realpath(self.root)))
        self.assertTrue(result.stderr.startswith(b"Unhandled exception. lopak::text::Utf7Disabled"),
                        result.stderr)

    def test_listener_that_cannot_start_leaves_only_the_start_line(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            cases = [
                (f"http://127.0.0.1:{port}/", str(port)),
                (f"https://127.0.0.1:{free_port()}/", "TLS is not supported"),
                ("http://127.0.0.1:port/", "'port'"),
            ]
            for prefix, needle in cases:
                with self.subTest(prefix=prefix):
                    stdout, stderr = self.run_failing(["--urls", prefix])
                    self.assertRegex(stdout, rb"\A" + START_LINE.pattern + rb"\Z")
                    self.assertTrue(
                        stderr.startswith("Unhandled exception. lopak::http::ListenerError: "),
                        stderr)
                    self.assertIn(needle, stderr)


if __name__ == "__main__":
    unittest.main()
