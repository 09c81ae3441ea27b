"""Runs every command the README shows, or its non-interactive form.

The README's commands are read from its `sh` and plain code blocks and from
the inline code that starts like a command. Each must have an entry in
COMMANDS below, and each entry must still be in the README: a command added
to the README without a test here fails, as does a stale entry.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ["TOVRIK_BIN"]
BUILD = os.environ["TOVRIK_BINARY_DIR"]
SOURCE = os.environ["TOVRIK_SOURCE_DIR"]
FAKES = os.path.join(SOURCE, "tests", "fakes")
sys.path.insert(0, FAKES)
sys.path.insert(0, os.path.join(SOURCE, "tests", "package"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import agents_test  # noqa: E402
import bridge_test  # noqa: E402
import xiaozhi_endpoint  # noqa: E402

TOKEN = "readme-token"
COMMAND_START = re.compile(r"^(scripts/|tovrik-mcp |cmake |cpack |systemctl |apt-get |sudo )")

# Each command of the README and the test method that runs it. Commands that
# only the test command can run (it builds and runs itself) name the line of
# scripts/test or .ci/run that runs them.
COMMANDS = {
    "scripts/run": ("scripts/test", '"$root/scripts/run")'),
    "scripts/test": (".ci/run", "scripts/test"),
    "scripts/run ARGS...": ("scripts/test", '"$root/scripts/run" --version'),
    "scripts/run --version": ("scripts/test", '"$root/scripts/run" --version'),
    "scripts/fuzz [SECONDS] [TARGET...]": ("scripts/test", '"$root/scripts/fuzz" 20'),
    "cmake --build build/test --target benchmarks":
        ("scripts/test", 'cmake --build "$root/build/test" --target benchmarks'),
    "cmake --build build/test --target run_server_bench":
        ("scripts/test", 'cmake --build "$root/build/test" --target run_server_bench'),
    "tovrik-mcp serve": "test_serve_and_the_client_snippet",
    "tovrik-mcp --version": "test_version",
    "tovrik-mcp bridge [--audit] [--debug] [--ws url] [--allow-agent-messages]": "test_synopses",
    "tovrik-mcp agents [--query project-or-agent]": "test_synopses",
    "tovrik-mcp setup [--force]": "test_synopses",
    "tovrik-mcp xiaozhi-store-url [--url url]": "test_synopses",
    "tovrik-mcp setup": "test_setup_then_bridge_audit",
    "tovrik-mcp bridge --audit": "test_setup_then_bridge_audit",
    "tovrik-mcp bridge": "test_setup_then_bridge_audit",
    "systemctl --user enable --now tovrik-mcp-bridge": "test_install_enable_and_run_the_service",
    "cmake --install build/test --prefix DIR": "test_install_enable_and_run_the_service",
    "cpack -G DEB --config build/test/CPackConfig.cmake": "test_cpack",
    "apt-get install ./tovrik-mcp_*.deb": ("package_test", "test_install_and_remove"),
    "apt-get remove tovrik-mcp": ("package_test", "test_install_and_remove"),
}


def readme():
    with open(os.path.join(SOURCE, "README.md")) as f:
        return f.read()


def readme_commands(text):
    commands = set()
    for lang, body in re.findall(r"^```(\w*)\n(.*?)^```", text, re.S | re.M):
        if lang not in ("", "sh"):
            continue
        for line in body.splitlines():
            line = re.sub(r"\s+#.*$", "", line).strip()
            if line:
                commands.add(line)
    for span in re.findall(r"`([^`\n]+)`", re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)):
        if COMMAND_START.match(span):
            commands.add(span)
    return commands


def client_snippets():
    """The server entries of the README's client configurations."""
    return [json.loads(body)["mcpServers"]["tovrik"]
            for body in re.findall(r"^```json\n(.*?)^```", readme(), re.S | re.M)]


def run(args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 120)
    return subprocess.run(args, **kw)


class Keyring:
    """The fake secret-tool on PATH, keeping one entry in a scratch
    directory."""

    def __init__(self, url=None):
        self.dir = tempfile.mkdtemp(prefix="tovrik-readme-")
        os.symlink(os.path.join(FAKES, "secret-tool"), os.path.join(self.dir, "secret-tool"))
        self.entry = os.path.join(self.dir, "entry")
        if url is not None:
            with open(self.entry, "w") as f:
                f.write(url)
        self.env = dict(os.environ, PATH=self.dir + ":" + os.environ["PATH"], HOME=self.dir,
                        FAKE_SECRET_TOOL_STORE=self.entry)

    def stored(self):
        with open(self.entry) as f:
            return f.read()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ReadmeTest(unittest.TestCase):
    def test_every_command_has_a_test(self):
        found = readme_commands(readme())
        self.assertEqual(sorted(found - set(COMMANDS)), [], "README commands without a test")
        self.assertEqual(sorted(set(COMMANDS) - found), [], "tested commands no longer in the README")

    def test_commands_run_by_the_test_command_are_there(self):
        for command, target in COMMANDS.items():
            if not isinstance(target, tuple):
                self.assertTrue(hasattr(self, target), command)
                continue
            where, what = target
            with self.subTest(command):
                if where == "package_test":
                    import package_test
                    self.assertTrue(hasattr(package_test.DebianPackageTest, what))
                    continue
                with open(os.path.join(SOURCE, where)) as f:
                    self.assertIn(what, f.read())

    def test_serve_and_the_client_snippet(self):
        snippets = client_snippets()
        self.assertTrue(snippets)
        for server in snippets:
            self.assertEqual(server["args"], ["serve"])
            self.assertIn(sorted(server.get("env", {})),
                          [[], ["HERDR_ENV", "HERDR_PANE_ID", "HERDR_SESSION"]])
        server = snippets[0]
        requests = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "readme", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
             "params": {"name": "tovrik_ping", "arguments": {"name": "README"}}},
        ]
        got = run([BIN] + server["args"],
                  input="".join(json.dumps(r) + "\n" for r in requests).encode())
        self.assertEqual(got.returncode, 0)
        replies = [json.loads(line) for line in got.stdout.decode().splitlines()]
        self.assertEqual([r["id"] for r in replies], [1, 2, 3])
        self.assertIn("serverInfo", replies[0]["result"])
        self.assertEqual([t["name"] for t in replies[1]["result"]["tools"]],
                         ["tovrik_ping", "web_search", "dev_agents_status", "dev_agent_message"])
        self.assertEqual(replies[2]["result"]["content"][0]["text"],
                         "Hello README, this comes from Dorvantel MCP.")

    def test_the_env_block_passes_the_pane_on(self):
        # The client expands each ${NAME} from its own environment: inside a
        # pane the server is bound to it, outside one it is not.
        blocks = [server["env"] for server in client_snippets() if "env" in server]
        self.assertEqual(len(blocks), 1)
        ws = agents_test.Workspace()
        self.addCleanup(ws.close)
        ws.set(**{"status --json": agents_test.status_reply(),
                  "agent list": agents_test.envelope("agent_list", agents=[])})
        pane = {"HERDR_ENV": "1", "HERDR_SESSION": "main", "HERDR_PANE_ID": "w1:p1"}
        for name, client_env, want in [
                ("client in a pane", pane, ('"agents":[]', False)),
                ("client outside a pane", {}, (agents_test.NOT_IN_PANE, True))]:
            with self.subTest(name):
                env = ws.env(**{var: None for var in pane})
                env.update({key: re.sub(r"\$\{(\w+)\}", lambda m: client_env.get(m.group(1), ""),
                                        value)
                            for key, value in blocks[0].items()})
                server = agents_test.Server(env)
                try:
                    text, is_error = agents_test.tool_text(server.call(1, "dev_agents_status", {}))
                finally:
                    server.close()
                self.assertEqual(is_error, want[1], text)
                self.assertIn(want[0], text)

    def test_version(self):
        got = run([BIN, "--version"])
        self.assertEqual(got.returncode, 0)
        self.assertRegex(got.stdout.decode(), r"^tovrik-mcp \d+\.\d+\.\d+\n$")

    def test_synopses(self):
        # Every flag a synopsis shows is one the command takes.
        for line in readme_commands(readme()):
            if "[" not in line or not line.startswith("tovrik-mcp "):
                continue
            words = line.split()
            with self.subTest(line):
                got = run([BIN, words[1], "-h"], stdin=subprocess.DEVNULL)
                self.assertEqual(got.returncode, 0, got.stderr)
                summary = got.stderr.decode()
                for flag in re.findall(r"\[--([a-z-]+)", line):
                    self.assertIn("  -%s" % flag, summary)

    def test_setup_then_bridge_audit(self):
        endpoint = xiaozhi_endpoint.Endpoint()
        self.addCleanup(endpoint.stop)
        url = endpoint.url(TOKEN)
        keyring = Keyring()
        self.addCleanup(keyring.close)
        # setup reads the URL from standard input when it is not a terminal;
        # the bridge then finds it in the keyring.
        got = run([BIN, "setup"], input=(url + "\n").encode(), env=keyring.env)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(keyring.stored(), url)
        self.run_bridge([BIN, "bridge", "--audit"], keyring.env, endpoint, audit=True)

    def test_install_enable_and_run_the_service(self):
        root = tempfile.mkdtemp(prefix="tovrik-root-")
        self.addCleanup(shutil.rmtree, root, True)
        prefix = os.path.join(root, "usr")
        got = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertEqual(got.returncode, 0, got.stderr)
        # With no user manager here, enable into the scratch root; --now would
        # then start ExecStart, which runs below as systemd would.
        got = run(["systemctl", "--root=" + root, "--global", "enable", "tovrik-mcp-bridge"])
        self.assertEqual(got.returncode, 0, got.stderr)
        link = os.path.join(root, "etc/systemd/user/default.target.wants/tovrik-mcp-bridge.service")
        self.assertTrue(os.path.islink(link))
        with open(os.path.join(prefix, "lib/systemd/user/tovrik-mcp-bridge.service")) as f:
            exec_start = re.search(r"^ExecStart=(.*)$", f.read(), re.M).group(1).split()
        self.assertEqual(exec_start, [os.path.join(prefix, "bin/tovrik-mcp"), "bridge"])
        endpoint = xiaozhi_endpoint.Endpoint()
        self.addCleanup(endpoint.stop)
        keyring = Keyring(endpoint.url(TOKEN))
        self.addCleanup(keyring.close)
        self.run_bridge(exec_start, keyring.env, endpoint)

    def test_cpack(self):
        out = tempfile.mkdtemp(prefix="tovrik-deb-")
        self.addCleanup(shutil.rmtree, out, True)
        got = run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                  timeout=300)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        debs = [n for n in os.listdir(out) if re.fullmatch(r"tovrik-mcp_[^_]+_[^_]+\.deb", n)]
        self.assertEqual(len(debs), 1, os.listdir(out))

    def run_bridge(self, command, env, endpoint, audit=False):
        """Runs the bridge with the real server as its child: it dials,
        answers a tools/list through the child, and ends with status 0 on
        SIGTERM."""
        b = bridge_test.Bridge([], env=env, command=command)
        try:
            conn = endpoint.accept()
            b.expect("connected to XiaoZhi MCP endpoint")
            conn.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}))
            reply = json.loads(conn.recv(timeout=15))
            self.assertEqual([t["name"] for t in reply["result"]["tools"]],
                             ["tovrik_ping", "dev_agents_status"])
            if audit:  # one line for the request, one for the answer
                while sum(l.startswith("bridge audit: ") for l in b.all) < 2:
                    b.line()
            b.proc.send_signal(signal.SIGTERM)
            self.assertEqual(b.wait(), 0)
        finally:
            b.stop()
        if audit:
            self.assertEqual(sum(l.startswith("bridge audit: ") for l in b.all), 2, b.all)
        self.assertNotIn(TOKEN, "\n".join(b.all))

if __name__ == "__main__":
    unittest.main()
