"""The server on standard streams that a parent left non-blocking.

A client (or a shell before it) may hand the server pipes with O_NONBLOCK
set: a read then fails with EAGAIN while nothing has come yet, and a write
with EAGAIN while the client is not reading. Neither is the end of anything.
"""

import os
import subprocess
import threading
import time
import unittest

from support import BIN
from support.process import isolated_env


def ping(i):
    return '{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i


def pong(i):
    return '{"jsonrpc":"2.0","id":%d,"result":{}}\n' % i


class NonBlockingStreamsTest(unittest.TestCase):
    def start(self):
        """The server with both of its standard streams non-blocking; returns
        the process and our ends of its input and output (blocking)."""
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        os.set_blocking(in_r, False)
        os.set_blocking(out_w, False)
        proc = subprocess.Popen([BIN, "serve"], stdin=in_r, stdout=out_w,
                                stderr=subprocess.DEVNULL, env=isolated_env())
        os.close(in_r)
        os.close(out_w)
        self.addCleanup(self.stop, proc)
        return proc, os.fdopen(in_w, "wb", buffering=0), os.fdopen(out_r, "rb")

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def test_input_that_comes_late_is_read(self):
        proc, to_server, from_server = self.start()
        time.sleep(0.5)  # nothing to read yet: the server must wait, not end
        self.assertIsNone(proc.poll(), "the server ended before its input did")
        to_server.write(ping(1).encode())
        self.assertEqual(from_server.readline().decode(), pong(1))
        to_server.close()
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertEqual(from_server.read(), b"")

    def test_every_answer_reaches_a_reader_that_comes_late(self):
        # 2,000 answers are several times what the pipe holds, so the server
        # meets a full pipe long before the client starts to read.
        n = 2000
        proc, to_server, from_server = self.start()
        calls = "".join(
            '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"tovrik_ping"}}\n' % i
            if i % 2 else ping(i) for i in range(n))
        def write_all():
            to_server.write(calls.encode())
            to_server.close()

        writer = threading.Thread(target=write_all)
        writer.start()
        time.sleep(1)
        out = from_server.read().decode()  # to the end: the server ends with its input
        writer.join()
        self.assertEqual(proc.wait(timeout=10), 0)
        want = sorted('{"jsonrpc":"2.0","id":%d,"result":{"content":[{"text":"Hello Tovrik, this comes from '
                      'Dorvantel MCP.","type":"text"}]}}\n' % i if i % 2 else pong(i) for i in range(n))
        self.assertEqual(sorted(out.splitlines(keepends=True)), want)

if __name__ == "__main__":
    unittest.main()
