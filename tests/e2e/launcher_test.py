"""Black-box tests of how the program starts its own children.

Started by a launcher that leaves SIGCHLD ignored and blocked, which the
program inherits through exec: left so, the kernel would reap its children
itself, and herdr's answers and the keyring's would be lost. The program puts
SIGCHLD back to its default when it starts.

A program whose start stalls (on a network mount that does not answer) holds
back no other start, and its caller's deadline covers the start.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support import BIN
from support.herdr import INCOMPATIBLE, Workspace, agent, envelope, status_reply
from support.keyring import FakeSecretTool
from support.process import StalledStart, alive, children_of, wait_until, write_script
from support.server import Server, tool_text

LAUNCHER = """#!/usr/bin/python3
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
os.execv(sys.argv[1], sys.argv[1:])
"""


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrik_launcher_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.launcher = write_script(os.path.join(self.dir, "launch"), LAUNCHER)
        self.ws = Workspace()
        self.addCleanup(self.ws.close)
        self.ws.set(**{
            "status --json": status_reply(),
            "agent list": envelope("agent_list", agents=[
                agent("w1:p1", "t1", "me", "/srv/me"), agent("w1:p2", "t2", "writer", "/srv/api")]),
        })

    def test_launcher_leaves_sigchld_ignored(self):
        # Checks the premise: what the launcher starts sees SIGCHLD ignored
        # and blocked.
        got = subprocess.run([self.launcher, "/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"],
                             capture_output=True, timeout=30)
        masks = dict(line.split(":\t") for line in got.stdout.decode().splitlines())
        sigchld = 1 << (17 - 1)
        self.assertTrue(int(masks["SigIgn"], 16) & sigchld)
        self.assertTrue(int(masks["SigBlk"], 16) & sigchld)

    def test_agent_tools_answer_from_herdr(self):
        s = Server(self.ws.env(), args=[BIN, "serve"], program=self.launcher)
        self.addCleanup(s.stop)
        text, is_error = tool_text(s.call(1, "dev_agents_status", {}, timeout=30))
        self.assertFalse(is_error, text)
        self.assertNotEqual(text, INCOMPATIBLE)
        self.assertEqual([a["name"] for a in json.loads(text)["agents"]], ["me", "writer"])
        self.assertEqual(s.close(), (0, []))

        got = subprocess.run([self.launcher, BIN, "agents"], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=30, env=self.ws.env())
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual([a["name"] for a in json.loads(got.stdout)["agents"]], ["me", "writer"])

    def test_bridge_finds_the_stored_url(self):
        tool = FakeSecretTool()
        self.addCleanup(tool.close)
        store = os.path.join(tool.root, "keyring")
        with open(store, "w") as f:
            f.write("ws://127.0.0.1:9/mcp/?token=abc\n")
        env = dict(tool.env, FAKE_SECRET_TOOL_STORE=store)
        got = subprocess.run([self.launcher, BIN, "bridge", "--reconnect=false"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60, env=env)
        lines = got.stderr.decode().splitlines()
        self.assertEqual(got.returncode, 1, lines)
        # The URL was found and dialled (nothing listens on port 9).
        self.assertTrue(lines[-1].startswith("websocket dial failed: "), lines)
        self.assertNotIn("missing XiaoZhi MCP URL", got.stderr.decode())



class StalledStartTest(unittest.TestCase):
    def stall(self, path, source=None):
        stalled = StalledStart(path, source)
        self.addCleanup(stalled.release)
        if not stalled.stalled:
            self.skipTest("no file lease here")
        return stalled

    def test_status_calls_answer_while_git_does_not_start(self):
        # Each status call runs git for each agent's project; git never
        # starts, so each run is given up at git's deadline and the project
        # is named after its directory.
        ws = Workspace()
        self.addCleanup(ws.close)
        ws.set(**{
            "status --json": status_reply(),
            "agent list": envelope("agent_list", agents=[
                agent("w1:p1", "t1", "me", "/srv/me"), agent("w1:p2", "t2", "writer", "/srv/api")]),
        })
        self.stall(os.path.join(ws.bin, "git"))
        s = Server(ws.env())
        self.addCleanup(s.stop)
        calls = 9
        start = time.monotonic()
        for i in range(1, calls + 1):
            s.send_call(i, {"name": "dev_agents_status", "arguments": {}})
        answered = {}
        for _ in range(calls):
            try:
                line = s.line(timeout=max(0.1, start + 25 - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            answered[json.loads(line)["id"]] = line
        self.assertEqual(sorted(answered), list(range(1, calls + 1)))
        for line in answered.values():
            text, is_error = tool_text(line)
            self.assertFalse(is_error, text)
            self.assertEqual([(a["name"], a["project"]) for a in json.loads(text)["agents"]],
                             [("me", "me"), ("writer", "api")])
        # Far below the 45 s after which the kernel lets the starts go on.
        self.assertLess(time.monotonic() - start, 25)
        self.assertEqual(ws.git_calls(), [])

    def test_bridge_waiting_for_a_stalled_secret_tool(self):
        # The keyring's line comes on time, and SIGTERM or SIGINT ends the
        # bridge at once, its stalled child with it.
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                tool = FakeSecretTool()
                self.addCleanup(tool.close)
                path = os.path.join(tool.bin, "secret-tool")
                self.stall(path, os.path.realpath(path))
                proc = subprocess.Popen([BIN, "bridge", "--reconnect=false"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=tool.env)
                self.addCleanup(proc.stderr.close)
                self.addCleanup(proc.wait)
                self.addCleanup(proc.kill)
                start = time.monotonic()
                line = []
                reader = threading.Thread(target=lambda: line.append(proc.stderr.readline()),
                                          daemon=True)
                reader.start()
                reader.join(10)
                seen_after = time.monotonic() - start
                self.assertEqual(line, [b"waiting for the keyring; unlock it to go on\n"])
                self.assertGreaterEqual(seen_after, 1.9)
                children = children_of(proc.pid)
                self.assertTrue(children)
                proc.send_signal(sig)
                proc.wait(timeout=5)
                self.assertTrue(wait_until(lambda: not any(alive(c) for c in children), timeout=5))

if __name__ == "__main__":
    if not os.environ.get("TOVRIK_BIN"):
        sys.exit("TOVRIK_BIN is not set")
    unittest.main()
