"""The diagnostic log on a standard error that its owner made non-blocking
(a shared pipe or terminal), read late: the program waits for room instead
of dropping or cutting a line, and the reader gets every line whole."""

import os
import signal
import subprocess
import threading
import time
import unittest

from support import BIN
from support.bridge import BridgeTestBase, noisy_child
from support.process import run, wait_until


class LateReader:
    """The read end of a pipe whose write end is non-blocking; reads nothing
    until start(), then everything until the pipe closes."""

    def __init__(self):
        self.r, self.w = os.pipe()
        os.set_blocking(self.w, False)
        self.data = b""
        self.thread = threading.Thread(target=self._read, daemon=True)

    def writer_given(self):
        """Called once the program holds the write end."""
        os.close(self.w)

    def start(self):
        self.thread.start()

    def _read(self):
        while True:
            chunk = os.read(self.r, 65536)
            if not chunk:
                break
            self.data += chunk

    def join(self, timeout=30):
        self.thread.join(timeout)
        os.close(self.r)
        return self.data


class NonBlockingStderrTest(BridgeTestBase):
    def test_child_stderr_relay_loses_no_line(self):
        # Far more than a pipe holds (64 KiB), in lines of many lengths.
        lines = ["line %05d %s" % (i, "x" * (i % 300)) for i in range(3000)]
        child = noisy_child(self.dir, "".join(l + "\n" for l in lines).encode())
        reader = LateReader()
        proc = subprocess.Popen([BIN, "bridge", "--ws", self.endpoint.url(), "--mcp-command", child,
                                 "--mcp-args", ""], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=reader.w, env=self.env)
        reader.writer_given()
        try:
            self.endpoint.accept()
            # By now the pipe is full, and the child waits for the bridge to
            # read the rest of its standard error.
            time.sleep(1)
            reader.start()
            want = "mcp stderr: " + lines[-1]
            self.assertTrue(wait_until(lambda: want.encode() in reader.data, 30),
                            reader.data[-300:])
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(15), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        got = reader.join().decode().split("\n")
        relayed = [l[len("mcp stderr: "):] for l in got if l.startswith("mcp stderr: ")]
        self.assertEqual(relayed, lines)
        self.assertIn("connected to XiaoZhi MCP endpoint", got)

    def test_flag_error_longer_than_the_pipe_is_not_cut(self):
        value = "v" * (100 * 1024)
        want = ('invalid boolean value "%s" for -debug: parse error\n' % value).encode() + \
            run(["bridge", "-h"]).stderr
        reader = LateReader()
        proc = subprocess.Popen([BIN, "bridge", "--debug=" + value], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=reader.w)
        reader.writer_given()
        time.sleep(0.5)
        reader.start()
        try:
            self.assertEqual(proc.wait(15), 2)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(reader.join(), want)


if __name__ == "__main__":
    unittest.main()
