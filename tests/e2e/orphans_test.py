"""Black-box tests that no herdr outlives the program that started it: a
herdr that hangs (tests/fakes/herdr) dies at once however the server above
it ends (end of input, SIGTERM, SIGKILL), and however the bridge above that
ends its session (the endpoint closes, or the bridge itself is killed).

This process makes itself a child subreaper, so orphans come to it and can
be reaped here rather than by init.
"""

import ctypes
import json
import os
import signal
import time
import unittest

from support import BIN
from support.bridge import BridgeTestBase
from support.herdr import Workspace
from support.process import proc_state, wait_until
from support.server import Server

PR_SET_CHILD_SUBREAPER = 36
# The runner's bound on one herdr run: no herdr may live longer than this
# after the program that started it has ended.
DEADLINE = 3.0


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def dead(pid):
    """True once `pid` has ended (reaped here if it came to us)."""
    try:
        got, _ = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return True
    except ChildProcessError:
        pass  # still someone else's child
    return proc_state(pid) in (None, "Z")


def seconds_until_dead(pid, timeout=DEADLINE):
    """How long `pid` took to end, or None if it still ran after `timeout`."""
    start = time.monotonic()
    if not wait_until(lambda: dead(pid), timeout, every=0.005):
        return None
    return time.monotonic() - start


class HungHerdr:
    """A workspace whose herdr hangs on its first command; a mixin."""

    def setUpHerdr(self):
        become_subreaper()
        self.ws = Workspace()
        self.addCleanup(self.ws.close)
        self.ws.set(**{"status --json": {"hang": True}})
        self.addCleanup(self.kill_leftovers)

    def kill_leftovers(self):
        for pid in self.ws.herdr_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            seconds_until_dead(pid, 5)

    def hung_herdr(self):
        """The pid of the herdr now hanging, once it has started."""
        self.assertTrue(wait_until(self.ws.herdr_pids, 15, every=0.01), "herdr never started")
        (pid,) = self.ws.herdr_pids()
        self.assertFalse(dead(pid))
        return pid


STATUS_CALL = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
               "params": {"name": "dev_agents_status", "arguments": {}}}


class ServerEndTest(HungHerdr, unittest.TestCase):
    def setUp(self):
        self.setUpHerdr()

    def end_server_with_herdr_hanging(self, end):
        s = Server(self.ws.env())
        self.addCleanup(s.stop)
        s.send_call(1, STATUS_CALL["params"])
        pid = self.hung_herdr()
        end(s.proc)
        took = seconds_until_dead(pid)
        self.assertIsNotNone(took, "herdr outlived the server")
        s.proc.wait(10)
        return took

    def test_end_of_input(self):
        self.end_server_with_herdr_hanging(lambda proc: proc.stdin.close())

    def test_sigterm(self):
        self.end_server_with_herdr_hanging(lambda proc: proc.send_signal(signal.SIGTERM))

    def test_sigkill(self):
        self.end_server_with_herdr_hanging(lambda proc: proc.kill())


class BridgeEndTest(HungHerdr, BridgeTestBase):
    """The real server behind the bridge, with the hanging herdr behind it."""

    def setUp(self):
        BridgeTestBase.setUp(self)
        self.setUpHerdr()
        self.env = dict(self.env, **self.ws.env())

    def end_session_with_herdr_hanging(self, end):
        b = self.start(child=None)
        conn = self.endpoint.accept()
        self.expect_connected(b, command=BIN, args="serve")
        conn.send(json.dumps(STATUS_CALL))
        pid = self.hung_herdr()
        end(b, conn)
        self.assertIsNotNone(seconds_until_dead(pid), "herdr outlived the session")

    def test_endpoint_closes(self):
        # The bridge kills its server at the end of the session.
        def close(b, conn):
            conn.close(1000)
            b.expect("connection ended: read websocket: websocket: close 1000 (normal)")
        self.end_session_with_herdr_hanging(close)

    def test_bridge_is_killed(self):
        self.end_session_with_herdr_hanging(lambda b, conn: b.proc.kill())


if __name__ == "__main__":
    unittest.main()
