"""Black-box tests of the agent tools and the agents command with a fake
herdr (tests/fakes/herdr) on PATH and the real git.

Each test writes a scenario for the fake, runs the built program and checks
the exact replies and the herdr command lines that ran.
"""

import json
import os
import subprocess
import sys
import time
import unittest

from support import BIN
from support.herdr import (INCOMPATIBLE, NOT_IN_PANE, PANE, Workspace, agent, envelope,
                           status_reply)
from support.process import alive, leave_free_descriptors, open_descriptors, run, wait_until
from support.server import Server, tool_text

# Run with the pane "other" in its environment: becomes a child subreaper,
# starts a parent in the pane "first" that starts the server with neither
# (on our standard streams), and ends that parent once the file `go` exists;
# then reaps what comes to it, the server included.
REPARENT = r"""
import ctypes, json, os, subprocess, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
first_env, own_env, go, pid_file, program = sys.argv[1:6]
parent = (
    "import json, os, subprocess, sys, time\n"
    "p = subprocess.Popen([sys.argv[1], 'serve'], env=json.loads(sys.argv[2]))\n"
    "open(sys.argv[4] + '.tmp', 'w').write(str(p.pid))\n"
    "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n"
    "os.rename(sys.argv[4] + '.tmp', sys.argv[4])\n")
subprocess.run([sys.executable, "-c", parent, program, own_env, go, pid_file],
               env=json.loads(first_env))
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
"""


def parent_of(pid):
    """The parent pid of `pid`, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError):
        return None


NOTE = ("Observed lifecycle states only: idle or done does not establish ticket completion. "
        "Blocked means Herdr detected an approval or question; inspect it in Herdr.")
SUBMITTED_NOTE = ("Herdr accepted the terminal submission. Agent acknowledgement and task "
                  "completion have not been observed.")
BUSY = "recipient is busy, blocked or unknown; inspect its Herdr state before sending"


class AgentsTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(self.ws.close)
        self.me = agent("w1:p1", "t1", "me", "/srv/me")
        self.writer = agent("w1:p2", "t2", "writer", "/srv/api")
        self.ws.set(**{
            "status --json": status_reply(),
            "agent list": envelope("agent_list", agents=[self.me, self.writer]),
            "pane current --current": envelope(
                "pane_current", pane={"pane_id": "w1:p1", "terminal_id": "t1"}),
            "agent get w1:p2": envelope("agent_info", agent=self.writer),
            "pane process-info --pane w1:p2": envelope(
                "pane_process_info",
                process_info={"pane_id": "w1:p2", "foreground_processes": [
                    {"name": "node", "argv": ["/usr/local/bin/claude", "--resume"]}]}),
            "agent prompt w1:p2": envelope("agent_prompted", agent=self.writer),
        })

    def server(self, **env):
        s = Server(self.ws.env(**env))
        self.addCleanup(s.close)
        return s

    def agents(self, *args, **env):
        return run(["agents"] + list(args), env=self.ws.env(**env))

    def test_status_tool_returns_the_compact_record(self):
        line = self.server().call(1, "dev_agents_status", {})
        text, is_error = tool_text(line)
        self.assertFalse(is_error)
        self.assertTrue(line.startswith('{"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"'))
        status = json.loads(text)
        self.assertEqual(list(status), ["observed_at", "agents", "note"])
        self.assertRegex(status["observed_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
        self.assertFalse(status["observed_at"].endswith("0Z"))
        self.assertEqual(status["note"], NOTE)
        self.assertEqual([a["name"] for a in status["agents"]], ["me", "writer"])
        writer = status["agents"][1]
        self.assertEqual(list(writer), ["id", "name", "kind", "project", "status", "needs_attention"])
        self.assertRegex(writer["id"], r"^agent-[0-9a-f]{24}$")
        self.assertEqual(writer["project"], "api")
        self.assertEqual(self.ws.herdr_calls(), [["status", "--json"], ["agent", "list"]])

    def test_message_tool_submits_the_text_as_given(self):
        message = ' rebase on main, then "run" <tests> & report\n\tthanks '
        line = self.server().call("m", "dev_agent_message",
                                  {"target": " WRITER ", "message": message})
        text, is_error = tool_text(line)
        self.assertFalse(is_error, text)
        receipt = json.loads(text)
        self.assertEqual(list(receipt), ["agent_id", "project", "delivery", "acknowledgement",
                                         "task_completion", "note"])
        self.assertEqual(receipt["delivery"], "submitted")
        self.assertEqual(receipt["note"], SUBMITTED_NOTE)
        self.assertEqual(self.ws.herdr_calls(), [
            ["status", "--json"], ["agent", "list"], ["pane", "current", "--current"],
            ["agent", "get", "w1:p2"], ["pane", "process-info", "--pane", "w1:p2"],
            ["agent", "get", "w1:p2"], ["agent", "prompt", "w1:p2", message],
        ])

    def test_refused_message_types_nothing(self):
        busy = dict(self.writer, agent_status="working")
        self.ws.set(**{"agent get w1:p2": envelope("agent_info", agent=busy)})
        line = self.server().call(2, "dev_agent_message", {"target": "writer", "message": "hi"})
        self.assertEqual(line, '{"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"%s",'
                               '"type":"text"}],"isError":true}}' % BUSY)
        self.assertNotIn(["agent", "prompt"], [c[:2] for c in self.ws.herdr_calls()])

    def test_messaging_oneself_is_refused(self):
        line = self.server().call(3, "dev_agent_message", {"target": "me", "message": "hi"})
        self.assertEqual(tool_text(line), (
            "cannot message the calling agent; select another existing agent", True))
        self.assertNotIn(["agent", "prompt"], [c[:2] for c in self.ws.herdr_calls()])

    def test_one_message_at_a_time(self):
        prompted = envelope("agent_prompted", agent=self.writer)
        self.ws.set(**{"agent prompt w1:p2": dict(prompted, sleep=1.0)})
        s = self.server()
        s.send_call(1, {"name": "dev_agent_message",
                        "arguments": {"target": "writer", "message": "first"}})
        time.sleep(0.3)  # the first call has taken the lock by now
        busy = s.call(2, "dev_agent_message", {"target": "writer", "message": "second"})
        self.assertEqual(busy, '{"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"Another '
                               'message is being submitted; wait for its receipt before trying '
                               'again","type":"text"}],"isError":true}}')
        status = json.loads(s.call(3, "dev_agents_status", {}))
        self.assertEqual(status["id"], 3)
        first = json.loads(s.line())
        self.assertEqual(first["id"], 1)
        self.assertIn('\\"delivery\\":\\"submitted\\"', json.dumps(first))
        self.ws.set(**{"agent prompt w1:p2": prompted})
        third = s.call(4, "dev_agent_message", {"target": "writer", "message": "third"})
        self.assertEqual(json.loads(tool_text(third)[0])["delivery"], "submitted")
        prompts = [c[3] for c in self.ws.herdr_calls() if c[:2] == ["agent", "prompt"]]
        self.assertEqual(prompts, ["first", "third"])

    def test_argument_errors_reach_the_client_as_tool_errors(self):
        s = self.server()
        self.assertEqual(tool_text(s.call(1, "dev_agents_status", {"query": 5})),
                         ("Agent tool arguments must be strings", True))
        self.assertEqual(tool_text(s.call(2, "dev_agents_status", {"project": "x"})),
                         ("Unexpected agent tool argument", True))
        self.assertEqual(tool_text(s.call(3, "dev_agent_message", {"target": "writer"})), (
            "target and message are required; discover the recipient with dev_agents_status",
            True))
        self.assertEqual(self.ws.herdr_calls(), [])

    def test_herdr_that_cannot_start_is_reported_and_leaks_nothing(self):
        s = self.server()
        self.assertIn("Hello", s.call(0, "tovrik_ping"))  # up and running
        # Out of descriptors: three free slots are left, enough for herdr's
        # output pipe but not for its error pipe, so it cannot be started
        # (EMFILE) and the first pipe must be closed again.
        fds = open_descriptors(s.proc.pid)
        leave_free_descriptors(s.proc.pid, 3)
        for i in range(3):
            self.assertEqual(tool_text(s.call(i, "dev_agents_status", {})), (INCOMPATIBLE, True))
        self.assertEqual(tool_text(s.call(9, "dev_agent_message",
                                          {"target": "writer", "message": "hi"})),
                         (INCOMPATIBLE, True))
        self.assertEqual(open_descriptors(s.proc.pid), fds)
        self.assertEqual(self.ws.herdr_calls(), [])
        # No herdr on PATH at all.
        s = self.server(PATH="/usr/bin:/bin")
        self.assertEqual(tool_text(s.call(1, "dev_agents_status", {})),
                         ("herdr must be installed and available on PATH", True))

    def test_outside_a_pane_the_tool_says_so(self):
        line = self.server(HERDR_PANE_ID=None).call(1, "dev_agents_status")
        self.assertEqual(tool_text(line), (NOT_IN_PANE, True))

    def test_hung_herdr_is_killed_and_reported(self):
        self.ws.set(**{"status --json": {"hang": True, "stdout": "{"}})
        start = time.monotonic()
        line = self.server().call(1, "dev_agents_status", timeout=20)
        took = time.monotonic() - start
        self.assertEqual(tool_text(line), (INCOMPATIBLE, True))
        self.assertGreaterEqual(took, 3.0)
        self.assertLess(took, 6.0)
        for pid in self.ws.herdr_pids():
            self.assertFalse(alive(pid))

    def test_flooding_herdr_is_cut_off(self):
        self.ws.set(**{"agent list": {"flood": 4 << 20}})
        start = time.monotonic()
        result = self.agents()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "cannot read Herdr agent metadata; check the bound session\n")
        self.assertEqual(result.stdout, b"")
        self.assertLess(time.monotonic() - start, 3.0)

    def test_agents_command_prints_the_same_record_indented(self):
        result = self.agents()
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode()
        self.assertTrue(out.startswith('{\n  "observed_at": "'))
        self.assertTrue(out.endswith('  "note": "%s"\n}\n' % NOTE))
        self.assertIn('  "agents": [\n    {\n      "id": "agent-', out)
        printed = json.loads(out)
        text, _ = tool_text(self.server().call(1, "dev_agents_status", {}))
        from_tool = json.loads(text)
        printed.pop("observed_at")
        from_tool.pop("observed_at")
        self.assertEqual(printed, from_tool)

    def test_agents_command_query_and_failures(self):
        api = json.loads(self.agents("--query", "api").stdout)
        self.assertEqual([a["name"] for a in api["agents"]], ["writer"])
        none = self.agents("-query=nobody").stdout.decode()
        self.assertIn('  "agents": [],\n', none)

        outside = self.agents(HERDR_ENV="true")
        self.assertEqual((outside.returncode, outside.stdout, outside.stderr.decode()),
                         (1, b"", NOT_IN_PANE + "\n"))
        bad = self.agents("--project", "x")
        self.assertEqual(bad.returncode, 2)
        self.assertEqual(bad.stderr.decode(),
                         "flag provided but not defined: -project\nUsage of agents:\n"
                         "  -query string\n    \toptional exact agent or project name\n")
        self.ws.set(**{"status --json": status_reply("other")})
        incompatible = self.agents()
        self.assertEqual((incompatible.returncode, incompatible.stderr.decode()),
                         (1, INCOMPATIBLE + "\n"))

    def test_binding_from_the_parent_process(self):
        # An MCP client in a pane starts the server with a bare environment:
        # the program's parent holds the pane, the program holds none of the
        # three variables, or its own set that then decides alone.
        unset = {name: None for name in PANE}
        cases = [
            ("bound through the parent", {}, 0, PANE),
            ("own malformed set", {"HERDR_ENV": "true"}, 1, None),
            ("own set wins", dict(PANE, HERDR_PANE_ID="w1:p9"), 0,
             dict(PANE, HERDR_PANE_ID="w1:p9")),
        ]
        for name, own, code, herdr_sees in cases:
            with self.subTest(name):
                for log in (self.ws.log, self.ws.env_log):
                    if os.path.exists(log):
                        os.remove(log)
                own_env = self.ws.env(**dict(unset, **own))
                parent = [sys.executable, "-c",
                          "import json, subprocess, sys; sys.exit(subprocess.run("
                          "sys.argv[2:], env=json.loads(sys.argv[1])).returncode)",
                          json.dumps(own_env), BIN, "agents"]
                result = subprocess.run(parent, stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=30, env=self.ws.env(**PANE))
                self.assertEqual(result.returncode, code, result.stderr)
                if code != 0:
                    self.assertEqual(result.stderr.decode(), NOT_IN_PANE + "\n")
                    self.assertEqual(self.ws.herdr_calls(), [])
                    continue
                self.assertEqual([a["name"] for a in json.loads(result.stdout)["agents"]],
                                 ["me", "writer"])
                self.assertEqual(self.ws.herdr_envs(), [herdr_sees, herdr_sees])

    def test_nearest_ancestor_that_sets_a_variable_decides(self):
        # A parent that says it is not in a pane (HERDR_ENV=0) leaves the
        # program unbound, although the grandparent is in one: the nearest
        # ancestor that sets any of the three variables decides, as the
        # program's own environment would.
        unset = {name: None for name in PANE}
        hop = ("import json, subprocess, sys; sys.exit(subprocess.run("
               "sys.argv[2:], env=json.loads(sys.argv[1])).returncode)")
        chain = [sys.executable, "-c", hop, json.dumps(self.ws.env(**dict(unset, HERDR_ENV="0"))),
                 sys.executable, "-c", hop, json.dumps(self.ws.env(**unset)), BIN, "agents"]
        result = subprocess.run(chain, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                env=self.ws.env(**PANE))
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                         (1, b"", NOT_IN_PANE + "\n"))
        self.assertEqual(self.ws.herdr_calls(), [])

    def test_binding_is_kept_when_the_parent_ends(self):
        # The server is bound through its parent (pane w1:p1). That parent
        # ends and the server passes to a subreaper whose environment names
        # another pane (w1:p7): the server stays bound to w1:p1.
        first = dict(PANE)
        other = dict(PANE, HERDR_PANE_ID="w1:p7")
        unset = {name: None for name in PANE}
        go = os.path.join(self.ws.dir, "go")
        pid_file = os.path.join(self.ws.dir, "serve.pid")
        s = Server(self.ws.env(**other), program=sys.executable, args=[
            "-c", REPARENT, json.dumps(self.ws.env(**first)), json.dumps(self.ws.env(**unset)),
            go, pid_file, BIN])
        self.addCleanup(s.stop)
        for i in (1, 2):
            text, is_error = tool_text(s.call(i, "dev_agents_status", {}))
            self.assertFalse(is_error, text)
            if i == 1:
                # The first call, while the parent lives; then it ends.
                with open(go, "w"):
                    pass
                self.assertTrue(wait_until(lambda: os.path.exists(pid_file)))
                with open(pid_file) as f:
                    serve = int(f.read())
                self.assertTrue(wait_until(lambda: parent_of(serve) == s.proc.pid),
                                "never reparented")
        self.assertEqual(self.ws.herdr_envs(), [first] * 4)
        self.assertEqual(s.close(), (0, []))

    def test_status_of_128_agents_runs_one_git_per_directory(self):
        dirs = []
        for i in range(16):
            d = os.path.join(self.ws.dir, "proj%02d" % i)
            os.mkdir(d)
            if i % 2 == 0:
                subprocess.run(["/usr/bin/git", "init", "-q", d], check=True)
            dirs.append(d)
        agents = [agent("w%d:p%d" % (i // 8, i % 8), "t%d" % i, "a%d" % i, dirs[i % 16])
                  for i in range(128)]
        self.ws.set(**{"agent list": envelope("agent_list", agents=agents)})
        result = self.agents()
        self.assertEqual(result.returncode, 0, result.stderr)
        status = json.loads(result.stdout)
        self.assertEqual(len(status["agents"]), 128)
        self.assertEqual(status["agents"][17]["project"], "proj01")
        self.assertEqual(len(self.ws.herdr_calls()), 2)
        git = self.ws.git_calls()
        self.assertEqual(len(git), 16)
        self.assertEqual(sorted(git), sorted(
            "-C %s rev-parse --path-format=absolute --git-common-dir" % d for d in dirs))


if __name__ == "__main__":
    unittest.main()
