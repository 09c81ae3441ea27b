"""Black-box tests of the agent tools and the agents command with a fake
herdr (tests/fakes/herdr) on PATH and the real git.

Each test writes a scenario for the fake, runs the built program and checks
the exact replies and the herdr command lines that ran.
"""

import json
import os
import queue
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("TOVRIK_BIN", "tovrik-mcp")
SOURCE = os.environ.get(
    "TOVRIK_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
FAKE_HERDR = os.path.join(SOURCE, "tests", "fakes", "herdr")

NOTE = ("Observed lifecycle states only: idle or done does not establish ticket completion. "
        "Blocked means Herdr detected an approval or question; inspect it in Herdr.")
SUBMITTED_NOTE = ("Herdr accepted the terminal submission. Agent acknowledgement and task "
                  "completion have not been observed.")
INCOMPATIBLE = "Herdr is unavailable or incompatible; check herdr status in the bound session"
NOT_IN_PANE = ("start Tovrik MCP inside an existing Herdr pane with its inherited session "
               "environment")
BUSY = "recipient is busy, blocked or unknown; inspect its Herdr state before sending"


def agent(pane, terminal, name, cwd, state="idle", kind="claude", value=None):
    return {
        "agent": kind, "name": name, "agent_status": state, "cwd": cwd,
        "pane_id": pane, "terminal_id": terminal,
        "agent_session": {"kind": kind, "source": "hook", "value": value or "s-" + pane},
    }


def status_reply(session="main"):
    return {"stdout": {
        "client": {"session": session, "protocol": 2},
        "server": {"running": True, "compatible": True, "endpoint_compatible": True,
                   "session": session, "protocol": 2}}}


def envelope(kind, **members):
    return {"stdout": {"result": dict(type=kind, **members)}}


class Workspace:
    """A temporary directory with the fake herdr and a logging git wrapper on
    PATH, the scenario file, and the logs of both."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovrik_agents_")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(FAKE_HERDR, os.path.join(self.bin, "herdr"))
        git = shutil.which("git", path="/usr/bin:/bin")
        wrapper = os.path.join(self.bin, "git")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> "%s"\nexec %s "$@"\n'
                    % (os.path.join(self.dir, "git.log"), git))
        os.chmod(wrapper, 0o755)
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.log = os.path.join(self.dir, "herdr.log")
        self.pids = os.path.join(self.dir, "herdr.pids")
        self.env_log = os.path.join(self.dir, "herdr.env.log")
        self.responses = {}

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def set(self, **responses):
        """Replies keyed by command words; "_" stands for a blank."""
        for key, reply in responses.items():
            self.responses[key.replace("_", " ")] = reply
        with open(self.scenario, "w") as f:
            json.dump({"responses": self.responses}, f)

    def env(self, **extra):
        env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": self.dir,
            "HERDR_ENV": "1",
            "HERDR_SESSION": "main",
            "HERDR_PANE_ID": "w1:p1",
            "HERDR_FAKE_SCENARIO": self.scenario,
            "HERDR_FAKE_LOG": self.log,
            "HERDR_FAKE_PIDS": self.pids,
            "HERDR_FAKE_ENV_LOG": self.env_log,
        }
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def herdr_calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line)[2:] for line in f]

    def git_calls(self):
        path = os.path.join(self.dir, "git.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def herdr_envs(self):
        """The Herdr variables each herdr run was given."""
        if not os.path.exists(self.env_log):
            return []
        with open(self.env_log) as f:
            return [json.loads(line) for line in f]

    def herdr_pids(self):
        if not os.path.exists(self.pids):
            return []
        with open(self.pids) as f:
            return [int(x) for x in f.read().split()]


class Server:
    """The server as a child; a reader thread lets a test wait for a line."""

    def __init__(self, env):
        self.proc = subprocess.Popen([BIN, "serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def call(self, id, name, arguments=None, timeout=20):
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        self.send(id, params)
        return self.line(timeout)

    def send(self, id, params):
        msg = {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": params}
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()

    def line(self, timeout=20):
        got = self.lines.get(timeout=timeout)
        return None if got is None else got.decode().rstrip("\n")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def tool_text(line):
    """The text of a tool result line and whether it is the error form."""
    msg = json.loads(line)
    result = msg["result"]
    return result["content"][0]["text"], result.get("isError", False)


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
        return subprocess.run([BIN, "agents"] + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30, env=self.ws.env(**env))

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
        s.send(1, {"name": "dev_agent_message",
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
        fds = sorted(os.listdir("/proc/%d/fd" % s.proc.pid), key=int)
        used = {int(fd) for fd in fds}
        free = [n for n in range(len(used) + 3) if n not in used][:3]
        resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE,
                         (free[-1] + 1, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        for i in range(3):
            self.assertEqual(tool_text(s.call(i, "dev_agents_status", {})), (INCOMPATIBLE, True))
        self.assertEqual(tool_text(s.call(9, "dev_agent_message",
                                          {"target": "writer", "message": "hi"})),
                         (INCOMPATIBLE, True))
        self.assertEqual(sorted(os.listdir("/proc/%d/fd" % s.proc.pid), key=int), fds)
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
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)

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
        pane = {"HERDR_ENV": "1", "HERDR_SESSION": "main", "HERDR_PANE_ID": "w1:p1"}
        unset = {name: None for name in pane}
        cases = [
            ("bound through the parent", {}, 0, pane),
            ("own malformed set", {"HERDR_ENV": "true"}, 1, None),
            ("own set wins", dict(pane, HERDR_PANE_ID="w1:p9"), 0,
             dict(pane, HERDR_PANE_ID="w1:p9")),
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
                                        timeout=30, env=self.ws.env(**pane))
                self.assertEqual(result.returncode, code, result.stderr)
                if code != 0:
                    self.assertEqual(result.stderr.decode(), NOT_IN_PANE + "\n")
                    self.assertEqual(self.ws.herdr_calls(), [])
                    continue
                self.assertEqual([a["name"] for a in json.loads(result.stdout)["agents"]],
                                 ["me", "writer"])
                self.assertEqual(self.ws.herdr_envs(), [herdr_sees, herdr_sees])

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
