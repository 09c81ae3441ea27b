"""`setup`'s URL prompt on a pseudo-terminal: whatever signal ends the
program while echo is off, the terminal gets its echo back, and the program
still ends by that same signal, as it would have without the prompt."""

import os
import pty
import resource
import select
import signal
import subprocess
import termios
import time
import unittest

from support import BIN
from support.keyring import TIMEOUT, FakeSecretTool

PROMPT = b"Paste XiaoZhi MCP WebSocket URL: "

# Every signal whose default action ends a process and that a program can
# catch; SIGKILL cannot be caught, and the stop signals only stop it.
ENDING_SIGNALS = [
    signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
    signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV, signal.SIGUSR2, signal.SIGPIPE,
    signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT, signal.SIGXCPU, signal.SIGXFSZ,
    signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR, signal.SIGSYS,
    signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX,
]

# A sanitizer's runtime catches the fault signals itself; here they must
# reach the program as they would in the shipped build.
SANITIZER_DEFAULTS = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class PromptSignalTest(unittest.TestCase):
    def setUp(self):
        tool = FakeSecretTool(prefix="tovrik-prompt-")
        self.addCleanup(tool.close)
        self.log = tool.log
        self.env = dict(tool.env)
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            self.env[name] = ":".join(filter(None, [os.environ.get(name), SANITIZER_DEFAULTS]))
        self.master, self.slave = pty.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        self.before = termios.tcgetattr(self.slave)
        self.assertTrue(self.before[3] & termios.ECHO)

    def start_at_prompt(self):
        """Starts `setup --force` on the terminal; returns it once its prompt
        shows and echo is off. The terminal starts as it was at first, so
        that each signal is judged on its own."""
        termios.tcsetattr(self.slave, termios.TCSANOW, self.before)
        proc = subprocess.Popen([BIN, "setup", "--force"], stdin=self.slave,
                                stdout=subprocess.DEVNULL, stderr=self.slave, env=self.env,
                                start_new_session=True, preexec_fn=no_core_dump)
        self.addCleanup(self.reap, proc)
        shown = b""
        deadline = time.monotonic() + TIMEOUT
        while (PROMPT not in shown or termios.tcgetattr(self.slave)[3] & termios.ECHO):
            self.assertIsNone(proc.poll(), "the program ended before its prompt: %r" % shown)
            self.assertLess(time.monotonic(), deadline, "no prompt with echo off: %r" % shown)
            if select.select([self.master], [], [], 0.01)[0]:
                shown += os.read(self.master, 4096)
        return proc

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    def test_every_ending_signal_restores_echo(self):
        for sig in ENDING_SIGNALS:
            with self.subTest(sig=int(sig)):
                proc = self.start_at_prompt()
                os.kill(proc.pid, sig)
                proc.wait(TIMEOUT)
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(termios.tcgetattr(self.slave), self.before)
                self.assertFalse(os.path.exists(os.path.join(self.log, "args")))

    def test_signal_that_does_not_end_it_leaves_the_prompt_waiting(self):
        proc = self.start_at_prompt()
        os.kill(proc.pid, signal.SIGWINCH)
        os.kill(proc.pid, signal.SIGCHLD)
        time.sleep(0.1)
        self.assertIsNone(proc.poll())
        self.assertFalse(termios.tcgetattr(self.slave)[3] & termios.ECHO)
        os.kill(proc.pid, signal.SIGUSR1)
        proc.wait(TIMEOUT)
        self.assertEqual(proc.returncode, -signal.SIGUSR1)
        self.assertEqual(termios.tcgetattr(self.slave), self.before)


if __name__ == "__main__":
    if not os.environ.get("TOVRIK_BIN"):
        raise SystemExit("TOVRIK_BIN is not set")
    unittest.main()
