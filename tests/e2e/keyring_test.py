"""Black-box tests of `setup` and `xiaozhi-store-url`.

KeyringTest runs the built program against the real secret-tool and a real
Secret Service: a private session bus (dbus-run-session) and a
gnome-keyring-daemon unlocked with a throwaway password, both with a
temporary HOME, torn down at the end. FakeToolTest uses tests/fakes/
secret-tool for what the real tool cannot show on demand (a failing store, a
lookup that fails with output, the exact command line) and a PATH without
secret-tool for the missing-tool paths. TerminalTest checks that a prompt on
a terminal does not echo the pasted URL and leaves the terminal as it was.
"""

import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

from support import BIN
from support.keyring import TIMEOUT, FakeSecretTool, SecretService
from support.process import run as run_program

ATTRS = ["service", "tovrik-mcp", "account", "xiaozhi-mcp-url"]
LABEL = "Tovrik MCP XiaoZhi URL"
PROMPT = b"Paste XiaoZhi MCP WebSocket URL: "
ALREADY = b"XiaoZhi MCP URL is already stored in Secret Service.\n"
STORED = b"Stored XiaoZhi MCP URL in Secret Service as service=tovrik-mcp account=xiaozhi-mcp-url\n"
MISSING = b"secret-tool is required for Secret Service storage\n"
MISSING_URL = b"missing XiaoZhi MCP URL; run tovrik-mcp xiaozhi-store-url or pass --ws\n"
SETUP_SUMMARY = (b"Usage of setup:\n"
                 b"  -force\n"
                 b"    \tprompt for secrets even when they are already stored\n")
STORE_SUMMARY = (b"Usage of xiaozhi-store-url:\n"
                 b"  -url string\n"
                 b"    \tXiaoZhi MCP WebSocket URL; if omitted, read from stdin\n")


def run(args, env, stdin=b"", cwd=None):
    """Runs the program; stdin is bytes, or an open file descriptor."""
    return run_program(args, env=env, stdin=stdin, cwd=cwd, timeout=TIMEOUT)


class UnreadInput:
    """A pipe holding some input: tells afterwards whether any of it was read."""

    DATA = b"wss://should-not-be-read/\n"

    def __init__(self):
        self.r, self.w = os.pipe()
        os.write(self.w, self.DATA)
        os.close(self.w)

    def left(self):
        os.set_blocking(self.r, False)
        try:
            return os.read(self.r, 1024)
        except BlockingIOError:
            return b""
        finally:
            os.close(self.r)


class KeyringTest(unittest.TestCase):
    """Against secret-tool and a gnome-keyring-daemon on a private session bus."""

    @classmethod
    def setUpClass(cls):
        cls.service = SecretService()
        cls.env = cls.service.env

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        # clear fails when there is nothing to clear; what counts is the result.
        subprocess.run(["secret-tool", "clear"] + ATTRS, env=self.env, timeout=TIMEOUT)
        self.assertIsNone(self.lookup())

    def lookup(self):
        """What secret-tool itself finds under our attributes, or None."""
        got = subprocess.run(["secret-tool", "lookup"] + ATTRS, capture_output=True, env=self.env, timeout=TIMEOUT)
        return got.stdout if got.returncode == 0 else None

    def store(self, value):
        subprocess.run(["secret-tool", "store", "--label", "test"] + ATTRS, input=value, env=self.env,
                       timeout=TIMEOUT, check=True)

    def test_setup_stores_piped_url_trimmed(self):
        got = run(["setup"], self.env, b"  wss://api.example.test/mcp/?token=abc.DEF  \n")
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, STORED, PROMPT))
        self.assertEqual(self.lookup(), b"wss://api.example.test/mcp/?token=abc.DEF")

    def test_setup_with_entry_reads_nothing(self):
        # Whatever the stored value, an empty one included.
        for value in (b"wss://stored/", b""):
            with self.subTest(value=value):
                self.store(value)
                unread = UnreadInput()
                got = run(["setup"], self.env, unread.r)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, ALREADY, b""))
                self.assertEqual(unread.left(), UnreadInput.DATA)
                self.assertEqual(self.lookup(), value)

    def test_setup_force_overwrites(self):
        self.store(b"wss://old/")
        for force in ("--force", "-force", "--force=true"):
            with self.subTest(force=force):
                url = b"wss://new/" + force.encode()
                got = run(["setup", force], self.env, url + b"\n")
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, STORED, PROMPT))
                self.assertEqual(self.lookup(), url)

    def test_setup_force_false_keeps_entry(self):
        self.store(b"wss://old/")
        got = run(["setup", "--force=false"], self.env, b"wss://new/\n")
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, ALREADY, b""))
        self.assertEqual(self.lookup(), b"wss://old/")

    def test_store_url_flag_is_trimmed_and_does_not_prompt(self):
        self.store(b"wss://old/")
        for flag in (["--url", "  x  "], ["-url=  x  "], ["--url", "\tx\n", "ignored", "--url", "y"]):
            with self.subTest(flag=flag):
                unread = UnreadInput()
                got = run(["xiaozhi-store-url"] + flag, self.env, unread.r)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, STORED, b""))
                self.assertEqual(unread.left(), UnreadInput.DATA)
                self.assertEqual(self.lookup(), b"x")

    def test_store_url_prompts_when_flag_blank(self):
        # A URL the bridge would refuse is stored all the same.
        for args in ([], ["--url", "   "], ["--url="]):
            with self.subTest(args=args):
                got = run(["xiaozhi-store-url"] + args, self.env, b" https://not-a-websocket/?token=t \r\n")
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, STORED, PROMPT))
                self.assertEqual(self.lookup(), b"https://not-a-websocket/?token=t")

    def test_prompt_failures_store_nothing(self):
        cases = [
            ("no line feed", ["xiaozhi-store-url"], b"wss://x/?token=t", b"EOF\n"),
            ("no input", ["xiaozhi-store-url"], b"", b"EOF\n"),
            ("setup, no line feed", ["setup"], b"wss://x/?token=t", b"EOF\n"),
            ("blank line", ["xiaozhi-store-url"], b" \t \n", b"XiaoZhi MCP URL is empty\n"),
            ("setup, empty line", ["setup", "--force"], b"\n", b"XiaoZhi MCP URL is empty\n"),
        ]
        for name, args, stdin, message in cases:
            with self.subTest(name):
                got = run(args, self.env, stdin)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (1, b"", PROMPT + message))
                self.assertIsNone(self.lookup())



class FakeToolTest(unittest.TestCase):
    """Against tests/fakes/secret-tool, or with no secret-tool on PATH."""

    def setUp(self):
        self.tool = FakeSecretTool()
        self.addCleanup(self.tool.close)
        self.root, self.bin, self.env = self.tool.root, self.tool.bin, self.tool.env
        # A PATH with the programs the fake needs but no secret-tool at all.
        self.no_tool_env = {"PATH": self.root, "LANG": "C.UTF-8", "HOME": self.root}

    def test_store_command_line(self):
        # The secret goes on the tool's input, never among its arguments.
        got = run(["xiaozhi-store-url", "--url", " wss://h/?token=s3cret "], self.env)
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, STORED, b""))
        self.assertEqual(self.tool.calls(), (["store", "--label", LABEL] + ATTRS, b"wss://h/?token=s3cret"))

    def test_setup_lookup_command_line(self):
        env = dict(self.env, FAKE_SECRET_TOOL_OUT="anything\n")
        got = run(["setup"], env)
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, ALREADY, b""))
        self.assertEqual(self.tool.calls(), (["lookup"] + ATTRS, None))

    def test_failed_lookup_means_no_entry(self):
        # A lookup that fails, even with output or a word on its error
        # stream, makes setup ask and store.
        for knob in ({"FAKE_SECRET_TOOL_EXIT": "1"}, {"FAKE_SECRET_TOOL_KILL": "1"},
                     {"FAKE_SECRET_TOOL_EXIT": "1", "FAKE_SECRET_TOOL_ERR": "locked\n"}):
            with self.subTest(knob=knob):
                env = dict(self.env, FAKE_SECRET_TOOL_OUT="wss://half/\n", **knob)
                # The store then fails the same way; what matters is that it ran.
                got = run(["setup"], env, b"wss://new/\n")
                self.assertEqual(got.returncode, 1)
                self.assertTrue(got.stderr.startswith(PROMPT), got.stderr)
                self.assertEqual(self.tool.calls(), (["store", "--label", LABEL] + ATTRS, b"wss://new/"))

    def test_store_failures(self):
        # The child's exit as the message, then the first line it wrote on
        # its error stream, if any; the secret and its output never show.
        cases = [
            ("exit 1", {"FAKE_SECRET_TOOL_EXIT": "1"}, b"exit status 1: secret-tool: no keyring\n"),
            ("exit 5", {"FAKE_SECRET_TOOL_EXIT": "5"}, b"exit status 5: secret-tool: no keyring\n"),
            ("killed", {"FAKE_SECRET_TOOL_KILL": "1"}, b"signal: killed: secret-tool: no keyring\n"),
            ("exit 1 in silence", {"FAKE_SECRET_TOOL_EXIT": "1", "FAKE_SECRET_TOOL_ERR": ""},
             b"exit status 1\n"),
        ]
        for name, knobs, message in cases:
            with self.subTest(name):
                env = dict(self.env, FAKE_SECRET_TOOL_ERR="secret-tool: no keyring\n",
                           FAKE_SECRET_TOOL_OUT="noise\n")
                env.update(knobs)
                got = run(["xiaozhi-store-url", "--url", "wss://h/?token=s3cret"], env)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (1, b"", message))
                got = run(["setup", "--force"], env, b"wss://h/?token=s3cret\n")
                self.assertEqual((got.returncode, got.stdout, got.stderr), (1, b"", PROMPT + message))

    def test_bridge_tells_a_keyring_that_failed_from_an_empty_one(self):
        # A lookup that fails in silence is a keyring without the entry; one
        # that says something is a keyring that could not be read, named by
        # the first line the tool wrote there, redacted and escaped.
        cases = [
            ("no entry", {"FAKE_SECRET_TOOL_EXIT": "1"}, MISSING_URL),
            ("no session bus", {"FAKE_SECRET_TOOL_EXIT": "1",
                                "FAKE_SECRET_TOOL_ERR": "Cannot autolaunch D-Bus without X11 $DISPLAY\n"},
             b"cannot read the keyring: Cannot autolaunch D-Bus without X11 $DISPLAY\n"),
            ("redacted and escaped", {
                "FAKE_SECRET_TOOL_EXIT": "1",
                "FAKE_SECRET_TOOL_ERR": "\n cannot open %s/.local/share/keyrings/login.keyring "
                                        "token=s3cret \x1b[31m\nsecond line\n" % self.root},
             b"cannot read the keyring: cannot open [local path] token=[redacted] \\x1b[31m\n"),
            ("killed after a word", {"FAKE_SECRET_TOOL_KILL": "1", "FAKE_SECRET_TOOL_ERR": "bye\n"},
             b"cannot read the keyring: bye\n"),
        ]
        for name, knobs, message in cases:
            with self.subTest(name):
                got = run(["bridge"], dict(self.env, **knobs))
                self.assertEqual((got.returncode, got.stdout, got.stderr), (1, b"", message))
                self.assertEqual(self.tool.calls(), (["lookup"] + ATTRS, None))

    def test_flooding_tool_is_cut_off(self):
        # A secret-tool that writes without end costs the bridge next to
        # nothing: its answer is refused past 64 KiB, at once. The bridge
        # runs under a probe that reports the peak memory of what it ran.
        probe = ("import resource, subprocess, sys\n"
                 "r = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, capture_output=True)\n"
                 "sys.stderr.buffer.write(r.stderr)\n"
                 "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        start = time.monotonic()
        got = subprocess.run([sys.executable, "-c", probe, BIN, "bridge"], capture_output=True,
                             timeout=TIMEOUT, env=dict(self.env, FAKE_SECRET_TOOL_FLOOD="out"))
        took = time.monotonic() - start
        code, peak_kib = (int(w) for w in got.stdout.split())
        self.assertEqual((code, got.stderr), (1, b"the keyring's answer is longer than 64 KiB\n"))
        self.assertLess(peak_kib, 150 * 1024)
        self.assertLess(took, 30)

    def test_waiting_for_the_keyring_is_told(self):
        # A keyring that takes its time (a desktop asking to unlock it) is
        # announced after 2 seconds, once; then everything goes on.
        store = os.path.join(self.root, "keyring")
        with open(store, "w") as f:
            f.write("ws://127.0.0.1:9/mcp/?token=t\n")
        env = dict(self.env, FAKE_SECRET_TOOL_STORE=store, FAKE_SECRET_TOOL_WAIT="3")
        waiting = b"waiting for the keyring; unlock it to go on\n"
        cases = [
            ("bridge", ["bridge", "--reconnect=false"], b"", 1, b""),
            ("store", ["xiaozhi-store-url", "--url", "ws://h/?token=t"], b"", 0, STORED),
            ("setup", ["setup"], b"", 0, ALREADY),
        ]
        for name, args, stdin, code, stdout in cases:
            with self.subTest(name):
                proc = subprocess.Popen([BIN] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
                start = time.monotonic()
                first = proc.stderr.readline()
                seen_after = time.monotonic() - start
                out, rest = proc.communicate(timeout=TIMEOUT)
                self.assertEqual((first, proc.returncode, out), (waiting, code, stdout))
                self.assertGreaterEqual(seen_after, 1.9)
                self.assertNotIn(waiting, rest)
                if name == "bridge":
                    # The stored URL was found and dialled.
                    self.assertTrue(rest.startswith(b"websocket dial failed: "), rest)

    def test_missing_tool(self):
        # setup's lookup fails quietly, so the user is asked first.
        got = run(["setup"], self.no_tool_env, b"wss://h/\n")
        self.assertEqual((got.returncode, got.stdout, got.stderr), (1, b"", PROMPT + MISSING))
        got = run(["xiaozhi-store-url", "--url", "wss://h/"], self.no_tool_env)
        self.assertEqual((got.returncode, got.stdout, got.stderr), (1, b"", MISSING))
        # An empty URL is refused before the tool is looked for.
        got = run(["xiaozhi-store-url"], self.no_tool_env, b"\n")
        self.assertEqual((got.returncode, got.stdout, got.stderr), (1, b"", PROMPT + b"XiaoZhi MCP URL is empty\n"))

    def test_tool_in_the_working_directory_is_never_run(self):
        # Reached only through a relative PATH entry, the fake in the working
        # directory counts as no tool at all: it never sees the URL nor hands
        # the bridge one.
        cases = [
            ("store", ["xiaozhi-store-url", "--url", "wss://h/?token=s3cret"], b"", MISSING),
            ("setup", ["setup"], b"wss://h/?token=s3cret\n", PROMPT + MISSING),
            ("bridge lookup", ["bridge"], b"", MISSING),
        ]
        for path in (":/usr/bin:/bin", "/nonexistent:.", "bin:/usr/bin:/bin"):
            for name, args, stdin, stderr in cases:
                with self.subTest(path=path, command=name):
                    env = dict(self.env, PATH=path,
                               FAKE_SECRET_TOOL_OUT="ws://127.0.0.1:9/mcp/?token=planted\n")
                    cwd = self.root if path.startswith("bin:") else self.bin
                    got = run(args, env, stdin, cwd=cwd)
                    self.assertEqual((got.returncode, got.stdout, got.stderr), (1, b"", stderr))
                    self.assertEqual(self.tool.calls(), (None, None))

    def test_long_url(self):
        # The prompt takes a line of any length. (The real secret-tool keeps
        # only the first 8 KiB of its input, so this one runs on the fake.)
        url = b"wss://api.example.test/mcp/?token=" + b"t" * 200000
        got = run(["xiaozhi-store-url"], self.env, url + b"\nsecond line\n")
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, STORED, PROMPT))
        self.assertEqual(self.tool.calls(), (["store", "--label", LABEL] + ATTRS, url))

    def test_unreadable_input(self):
        directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
        try:
            got = run(["setup", "--force"], self.env, directory)
        finally:
            os.close(directory)
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (1, b"", PROMPT + b"read /dev/stdin: is a directory\n"))
        self.assertEqual(self.tool.calls(), (None, None))

    def test_flags(self):
        cases = [
            (["setup", "--bogus"], 2, b"flag provided but not defined: -bogus\n" + SETUP_SUMMARY),
            (["setup", "--force=maybe"], 2,
             b'invalid boolean value "maybe" for -force: parse error\n' + SETUP_SUMMARY),
            (["setup", "-h"], 0, SETUP_SUMMARY),
            (["setup", "--help"], 0, SETUP_SUMMARY),
            (["xiaozhi-store-url", "--url"], 2, b"flag needs an argument: -url\n" + STORE_SUMMARY),
            (["xiaozhi-store-url", "--force"], 2, b"flag provided but not defined: -force\n" + STORE_SUMMARY),
            (["xiaozhi-store-url", "-help"], 0, STORE_SUMMARY),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                got = run(args, self.env, b"wss://h/\n")
                self.assertEqual((got.returncode, got.stdout, got.stderr), (status, b"", stderr))
                self.assertEqual(self.tool.calls(), (None, None))


class TerminalTest(unittest.TestCase):
    """The prompt on a terminal: no echo of the URL, the terminal left as it was."""

    URL = b"wss://h/?token=tty-s3cret"

    def setUp(self):
        tool = FakeSecretTool(prefix="tovrik-tty-")
        self.addCleanup(tool.close)
        self.log, self.env = tool.log, tool.env
        self.master, self.slave = pty.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.assertTrue(self.before[3] & termios.ECHO)

    def tearDown(self):
        os.close(self.master)
        os.close(self.slave)

    def start(self):
        return subprocess.Popen([BIN, "xiaozhi-store-url"], stdin=self.slave, stdout=subprocess.PIPE,
                                stderr=self.slave, env=self.env, start_new_session=True)

    def read_master(self, until, proc):
        """Reads the terminal's output until `until` shows up."""
        out = b""
        deadline = time.monotonic() + TIMEOUT
        while until not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                out += os.read(self.master, 4096)
            elif proc.poll() is not None:
                break
        return out

    def wait_echo_off(self, proc):
        deadline = time.monotonic() + TIMEOUT
        while termios.tcgetattr(self.slave)[3] & termios.ECHO:
            self.assertIsNone(proc.poll(), "the program ended before it turned echo off")
            self.assertLess(time.monotonic(), deadline, "echo was never turned off")
            time.sleep(0.01)

    def test_url_is_not_echoed(self):
        proc = self.start()
        try:
            self.assertIn(PROMPT, self.read_master(PROMPT, proc))
            self.wait_echo_off(proc)
            os.write(self.master, self.URL + b"\n")
            out, _ = proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shown = self.read_master(b"\n", proc)
        self.assertEqual((proc.returncode, out), (0, STORED))
        self.assertNotIn(b"tty-s3cret", shown)
        self.assertIn(b"\n", shown)  # the line feed is still echoed
        with open(os.path.join(self.log, "stdin"), "rb") as f:
            self.assertEqual(f.read(), self.URL)
        self.assertEqual(termios.tcgetattr(self.slave), self.before)

    def test_signal_restores_echo(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                proc = self.start()
                try:
                    self.read_master(PROMPT, proc)
                    self.wait_echo_off(proc)
                    os.kill(proc.pid, sig)
                    proc.communicate(timeout=TIMEOUT)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                # Ended by the signal itself, as without the prompt.
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(termios.tcgetattr(self.slave), self.before)
                self.assertFalse(os.path.exists(os.path.join(self.log, "args")))


if __name__ == "__main__":
    if not os.environ.get("TOVRIK_BIN"):
        raise SystemExit("TOVRIK_BIN is not set")
    unittest.main()
