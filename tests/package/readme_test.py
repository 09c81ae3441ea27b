"""Runs every command the README shows, or its non-interactive form.

The README's commands are read from its `sh` and plain code blocks and from
the inline code that starts like a command. Each must have an entry in
COMMANDS below, and each entry must still be in the README: a command added
to the README without a test here fails, as does a stale entry.

The client configurations (the JSON and TOML blocks, and the `claude mcp add`
line) are data, not commands: each is read, must start the package's program
with `serve`, and the built program is run with those arguments, as the
client would run it.
"""

import ast
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tomllib
import unittest

BIN = os.environ["TOVRIK_BIN"]
SOURCE = os.environ["TOVRIK_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from support.bridge import Bridge  # noqa: E402
from support.herdr import NOT_IN_PANE, PANE, Workspace, envelope, status_reply  # noqa: E402
from support.keyring import FakeSecretTool, SecretService  # noqa: E402
from support.process import Lines  # noqa: E402
from support.server import Server, tool_text  # noqa: E402

import xiaozhi_endpoint  # noqa: E402

TOKEN = "readme-token"
COMMAND_START = re.compile(r"^(scripts/|tovrik-mcp |cmake |cpack |apt-get |sudo |secret-tool |man |tail )")

LOOKUP = "secret-tool lookup service tovrik-mcp account xiaozhi-mcp-url"
CLEAR = "secret-tool clear service tovrik-mcp account xiaozhi-mcp-url"
STORE_AT_PROMPT = "tovrik-mcp xiaozhi-store-url"
INSTALLED_BIN = "/usr/bin/tovrik-mcp"
CLAUDE_ADD = "claude mcp add --scope user tovrik -- /usr/bin/tovrik-mcp serve"
INSPECTOR = "npx -y @modelcontextprotocol/inspector@0.13.0 --cli /usr/bin/tovrik-mcp serve --method tools/list"
INSPECTOR_DIR = os.path.join(SOURCE, "tests", "package", "readme-client")
UNINSTALL_LOCAL = "rm -r ~/.local/bin/tovrik-mcp ~/.local/share/man/man1/tovrik-mcp.1.gz ~/.local/share/doc/tovrik-mcp"
BRIDGE_AUDIT = "tovrik-mcp bridge --audit"
BRIDGE_TO_LOG = "tovrik-mcp bridge --audit 2>>~/tovrik-bridge.log"
FOLLOW_LOG = "tail -f ~/tovrik-bridge.log"

# The messages behind the README's example audit lines, byte for byte.
AUDITED = [
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"name":"README"}}}',
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"web_search","arguments":{"query":"x"}}}',
    '{"jsonrpc":"2.0","id":3,"method":"resources/list"}',
]

# initialize, then tools/list, then a call of the greeting, as one client.
INITIALIZE_AND_PING = "".join(json.dumps(r) + "\n" for r in [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                "clientInfo": {"name": "readme", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
    {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
     "params": {"name": "tovrik_ping", "arguments": {"name": "README"}}},
]).encode()

# Each command of the README and the test method that runs it. Commands that
# only the test command can run (it builds and runs itself) name the line of
# scripts/test or .ci/run that runs them.
COMMANDS = {
    "scripts/run": ("scripts/test", '"$root/scripts/run")'),
    "scripts/test": (".ci/run", "scripts/test"),
    "scripts/test --full": (".ci/run", "scripts/test --full"),
    "scripts/try-release SUITE [--full]": "test_try_release_refuses_bad_arguments",
    "scripts/run ARGS...": ("scripts/test", '"$root/scripts/run" --version'),
    "scripts/run --version": ("scripts/test", '"$root/scripts/run" --version'),
    "scripts/fuzz [SECONDS] [TARGET...]": ("scripts/test", '"$root/scripts/fuzz" 20'),
    "cmake --build build/test --target benchmarks":
        ("scripts/test", 'cmake --build "$root/build/test" --target benchmarks'),
    "cmake --build build/test --target run_server_bench":
        ("scripts/test", 'cmake --build "$root/build/test" --target run_server_bench'),
    "scripts/package": ("scripts/test", '"$root/scripts/package"'),
    "sudo apt-get install ./build/package/tovrik-mcp_*.deb":
        ("package_test", "DebianPackageTest.test_install_and_remove"),
    "sudo apt-get remove tovrik-mcp": ("package_test", "DebianPackageTest.test_install_and_remove"),
    "cmake --install build/release --prefix ~/.local":
        ("package_test", "InstallTest.test_the_shell_and_man_find_them"),
    UNINSTALL_LOCAL: ("package_test", "InstallTest.test_uninstall_leaves_no_file"),
    "man tovrik-mcp": ("package_test", "InstallTest.test_the_shell_and_man_find_them"),
    "tovrik-mcp serve": "test_serve_and_the_client_configurations",
    "tovrik-mcp --version": "test_version",
    "tovrik-mcp bridge [--audit] [--debug] [--ws url] [--allow-agent-messages]": "test_synopses",
    "tovrik-mcp agents [--query project-or-agent]": "test_synopses",
    "tovrik-mcp setup [--force]": "test_synopses",
    "tovrik-mcp xiaozhi-store-url [--url url]": "test_synopses",
    "tovrik-mcp setup": "test_setup_lookup_then_bridge_audit",
    LOOKUP: "test_setup_lookup_then_bridge_audit",
    STORE_AT_PROMPT: "test_setup_lookup_then_bridge_audit",
    CLEAR: "test_setup_lookup_then_bridge_audit",
    CLAUDE_ADD: "test_serve_and_the_client_configurations",
    INSPECTOR: "test_the_inspector_lists_the_tools",
    BRIDGE_AUDIT: "test_setup_lookup_then_bridge_audit",
    "tovrik-mcp bridge": "test_setup_lookup_then_bridge_audit",
    BRIDGE_TO_LOG: "test_bridge_in_a_pane_with_its_log",
    FOLLOW_LOG: "test_bridge_in_a_pane_with_its_log",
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
    """The server entries of the README's client configurations: the JSON
    blocks (`mcpServers`, or VS Code's `servers`), the TOML blocks (Codex's
    `mcp_servers`) and the command `claude mcp add` writes."""
    text = readme()
    found = []
    for body in re.findall(r"^```json\n(.*?)^```", text, re.S | re.M):
        config = json.loads(body)
        found.append(config.get("mcpServers", config.get("servers"))["tovrik"])
    for body in re.findall(r"^```toml\n(.*?)^```", text, re.S | re.M):
        found.append(tomllib.loads(body)["mcp_servers"]["tovrik"])
    words = shlex.split(CLAUDE_ADD)
    server = words[words.index("--") + 1:]
    found.append({"command": server[0], "args": server[1:]})
    return found


def run(args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 120)
    return subprocess.run(args, **kw)


def methods_of(path, cls):
    """The methods the class `cls` of the Python file `path` defines, read
    from its text (a test module is never imported by another)."""
    with open(path) as f:
        tree = ast.parse(f.read())
    return [node.name for c in tree.body if isinstance(c, ast.ClassDef) and c.name == cls
            for node in c.body if isinstance(node, ast.FunctionDef)]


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
                    cls, method = what.split(".")
                    self.assertIn(method, methods_of(
                        os.path.join(SOURCE, "tests", "package", "package_test.py"), cls))
                    continue
                with open(os.path.join(SOURCE, where)) as f:
                    self.assertIn(what, f.read())

    def test_commands_the_package_test_runs_as_written(self):
        with open(os.path.join(SOURCE, "tests", "package", "package_test.py")) as f:
            self.assertIn(UNINSTALL_LOCAL, f.read())

    def test_serve_and_the_client_configurations(self):
        snippets = client_snippets()
        # Cursor's and the others', the one with the pane's variables,
        # VS Code's, Codex's, Claude Code's.
        self.assertEqual(len(snippets), 5)
        self.assertEqual(shlex.split(CLAUDE_ADD)[:3], ["claude", "mcp", "add"])
        for server in snippets:
            with self.subTest(server):
                self.assertEqual(server["command"], INSTALLED_BIN)
                self.assertEqual(server["args"], ["serve"])
                self.assertIn(server.get("type", "stdio"), ["stdio"])
                self.assertIn(sorted(server.get("env", {})),
                              [[], ["HERDR_ENV", "HERDR_PANE_ID", "HERDR_SESSION"]])
                self.assertGreeting(run([BIN] + server["args"], input=INITIALIZE_AND_PING))

    def assertGreeting(self, got):
        self.assertEqual(got.returncode, 0)
        replies = [json.loads(line) for line in got.stdout.decode().splitlines()]
        self.assertEqual([r["id"] for r in replies], [1, 2, 3])
        self.assertIn("serverInfo", replies[0]["result"])
        self.assertEqual([t["name"] for t in replies[1]["result"]["tools"]],
                         ["tovrik_ping", "web_search", "dev_agents_status", "dev_agent_message"])
        self.assertEqual(replies[2]["result"]["content"][0]["text"],
                         "Hello README, this comes from Dorvantel MCP.")

    def test_try_release_refuses_bad_arguments(self):
        # A run makes a chroot of a whole release (see the README): here,
        # only that it answers a wrong call with its usage, before it
        # touches anything.
        script = os.path.join(SOURCE, "scripts", "try-release")
        for args in ([], ["trixie", "--fast"], ["trixie", "--full", "more"]):
            with self.subTest(args):
                got = run([script] + args)
                self.assertEqual((got.returncode, got.stdout, got.stderr),
                                 (2, b"", b"usage: scripts/try-release SUITE [--full]\n"))

    def test_the_inspector_lists_the_tools(self):
        # The Inspector the test set-up installed from its lock file (npx
        # finds it in the folder and fetches nothing), and the built program
        # in place of the installed one.
        if not os.path.isdir(os.path.join(INSPECTOR_DIR, "node_modules")):
            self.skipTest("the MCP Inspector is not installed (scripts/setup --test installs it)")
        line = INSPECTOR.replace(INSTALLED_BIN, shlex.quote(BIN))
        env = dict(os.environ, npm_config_offline="true", npm_config_update_notifier="false")
        got = run(["bash", "-c", line], cwd=INSPECTOR_DIR, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(got.returncode, 0, got.stderr)
        tools = json.loads(got.stdout)["tools"]
        self.assertEqual([t["name"] for t in tools],
                         ["tovrik_ping", "web_search", "dev_agents_status", "dev_agent_message"])

    def test_the_env_block_passes_the_pane_on(self):
        # The client expands each ${NAME} from its own environment: inside a
        # pane the server is bound to it, outside one it is not.
        blocks = [server["env"] for server in client_snippets() if "env" in server]
        self.assertEqual(len(blocks), 1)
        ws = Workspace()
        self.addCleanup(ws.close)
        ws.set(**{"status --json": status_reply(),
                  "agent list": envelope("agent_list", agents=[])})
        for name, client_env, want in [
                ("client in a pane", PANE, ('"agents":[]', False)),
                ("client outside a pane", {}, (NOT_IN_PANE, True))]:
            with self.subTest(name):
                env = ws.env(**{var: None for var in PANE})
                env.update({key: re.sub(r"\$\{(\w+)\}", lambda m: client_env.get(m.group(1), ""),
                                        value)
                            for key, value in blocks[0].items()})
                server = Server(env)
                try:
                    text, is_error = tool_text(server.call(1, "dev_agents_status", {}))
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

    def test_serve_takes_no_flags(self):
        # serve ignores its arguments: -h too starts the server.
        got = run([BIN, "serve", "-h"], input=b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
        self.assertEqual((got.returncode, got.stdout), (0, b'{"jsonrpc":"2.0","id":1,"result":{}}\n'))
        self.assertIn("(so `serve -h` runs the server too)", readme())

    def test_setup_lookup_then_bridge_audit(self):
        """Against secret-tool and a real Secret Service (the keyring test's):
        setup stores the URL, the README's lookup finds it, and the bridge
        takes it from there and writes the README's example audit lines."""
        service = SecretService()
        self.addCleanup(service.stop)
        env = dict(service.env)
        endpoint = xiaozhi_endpoint.Endpoint()
        self.addCleanup(endpoint.stop)
        url = endpoint.url(TOKEN)
        # Nothing stored yet: the bridge says what the README quotes.
        got = run([BIN, "bridge"], stdin=subprocess.DEVNULL, env=env)
        self.assertEqual(got.returncode, 1)
        self.assertTrue(got.stderr.decode().startswith("missing XiaoZhi MCP URL;"), got.stderr)
        self.assertIn('stops with "missing XiaoZhi MCP URL"', readme())
        # setup reads the URL from standard input when it is not a terminal.
        got = run([BIN, "setup"], input=(url + "\n").encode(), env=env)
        self.assertEqual(got.returncode, 0, got.stderr)
        got = run(shlex.split(LOOKUP), env=env)
        self.assertEqual((got.returncode, got.stdout.decode().rstrip("\n")), (0, url))

        b = Bridge([], env=env, command=[BIN] + BRIDGE_AUDIT.split()[1:])
        try:
            conn = endpoint.accept()
            b.expect("connected to XiaoZhi MCP endpoint")
            for message in AUDITED:
                conn.send(message)
                conn.recv(timeout=15)
            while len(audit_lines(b.all)) < 5:
                b.line()
            b.proc.send_signal(signal.SIGTERM)
            self.assertEqual(b.wait(), 0)
        finally:
            b.stop()
        self.assertNotIn(TOKEN, "\n".join(b.all))
        self.check_audit_lines(b.all)

        # Another URL at the store command's prompt replaces it; the README's
        # clear removes it, and the bridge has none again.
        other = endpoint.url("other-token")
        got = run(shlex.split(STORE_AT_PROMPT), input=(other + "\n").encode(),
                  env=dict(env, PATH=os.path.dirname(BIN) + ":" + env["PATH"]))
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(run(shlex.split(LOOKUP), env=env).stdout.decode().rstrip("\n"), other)
        self.assertEqual(run(shlex.split(CLEAR), env=env).returncode, 0)
        self.assertNotEqual(run(shlex.split(LOOKUP), env=env).returncode, 0)
        got = run([BIN, "bridge"], stdin=subprocess.DEVNULL, env=env)
        self.assertEqual(got.returncode, 1)
        self.assertTrue(got.stderr.decode().startswith("missing XiaoZhi MCP URL;"), got.stderr)

    def check_audit_lines(self, lines):
        got = audit_lines(lines)
        text = readme()
        self.assertEqual(got, audit_lines(text.splitlines()))
        # Each line's keys come in the order the README gives, and the
        # lines use every key it names.
        order = re.search(r"An audit line holds only the keys that apply, in this order:(.*?)For example",
                          text, re.S).group(1)
        keys = re.findall(r"`([a-z_]+)`", order)
        for line in got:
            with self.subTest(line):
                used = audit_keys(line)
                self.assertEqual(used, [k for k in keys if k in used])
        self.assertEqual(sorted(keys), sorted({k for line in got for k in audit_keys(line)}))

    def test_bridge_in_a_pane_with_its_log(self):
        """The README's two panes, run by the shell as written: the bridge
        logging to a file in HOME, and tail following it."""
        endpoint = xiaozhi_endpoint.Endpoint()
        self.addCleanup(endpoint.stop)
        # The fake secret-tool holds the URL; the scratch directory is HOME.
        keyring = FakeSecretTool(prefix="tovrik-readme-")
        self.addCleanup(keyring.close)
        entry = os.path.join(keyring.root, "entry")
        with open(entry, "w") as f:
            f.write(endpoint.url(TOKEN))
        env = dict(os.environ, PATH=keyring.bin + ":" + os.environ["PATH"], HOME=keyring.root,
                   FAKE_SECRET_TOOL_STORE=entry)
        os.symlink(BIN, os.path.join(keyring.bin, "tovrik-mcp"))
        self.shell(BRIDGE_TO_LOG, env, stdout=subprocess.DEVNULL)
        conn = endpoint.accept()
        follow = self.shell(FOLLOW_LOG, env, stdout=subprocess.PIPE)
        lines = Lines(follow.stdout, text=True)
        lines.until(lambda l: l == "connected to XiaoZhi MCP endpoint")
        conn.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}))
        reply = json.loads(conn.recv(timeout=15))
        self.assertEqual([t["name"] for t in reply["result"]["tools"]], ["tovrik_ping", "dev_agents_status"])
        lines.until(lambda l: l.startswith("bridge audit: jsonrpc=response"))
        self.assertEqual(len(audit_lines(lines.all)), 2, lines.all)
        with open(os.path.join(keyring.root, "tovrik-bridge.log")) as f:
            self.assertNotIn(TOKEN, f.read())

    def shell(self, line, env, stdout):
        """Runs a README line with bash in a process group of its own, ended
        with SIGTERM at cleanup."""
        proc = subprocess.Popen(["bash", "-c", line], env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.DEVNULL, start_new_session=True)

        def end():
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            proc.wait(15)
            if proc.stdout:
                proc.stdout.close()
        self.addCleanup(end)
        return proc


def audit_lines(lines):
    return [l for l in lines if l.startswith("bridge audit: ")]


def audit_keys(line):
    """The keys of an audit line in order; quoted values may hold spaces
    and "=" of their own."""
    body = line[len("bridge audit:"):]
    return re.findall(r' ([a-z_]+)=(?:"(?:[^"\\]|\\.)*"|[^ ]*)', body)


if __name__ == "__main__":
    unittest.main()
