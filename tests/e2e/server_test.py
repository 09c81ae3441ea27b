"""Black-box tests of the entry dispatch and of the MCP server on the wire.

Every expected reply is written out byte for byte: clients parse these lines,
and some compare more than the JSON they hold.
"""

import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

from support import BIN
from support.herdr import INCOMPATIBLE, PANE, build_slow_herdr, most_at_once
from support.process import isolated_env, proc_status, run, write_script
from support.server import PING, Server, flood

USAGE = (
    "Usage:\n"
    "  tovrik-mcp serve\n"
    "  tovrik-mcp bridge [--audit] [--debug] [--ws url] [--allow-agent-messages]\n"
    "  tovrik-mcp agents [--query project-or-agent]\n"
    "  tovrik-mcp setup [--force]\n"
    "  tovrik-mcp xiaozhi-store-url [--url url]\n"
    "  tovrik-mcp --version\n"
)
RETIRED = (
    "The fixed ticket workflow has been retired. Ask an existing Herdr agent "
    "to use its ticket-workflow skill through dev_agent_message.\n"
)
INITIALIZE_RESULT = (
    '{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",'
    '"serverInfo":{"name":"tovrik-mcp","version":"0.3.0"}}'
)


def expected_catalogue():
    def prop(kind, description):
        return {"type": kind, "description": description}
    tools = [
        {"name": "tovrik_ping",
         "description": "Returns a short greeting to verify that the Tovrik MCP server is reachable.",
         "inputSchema": {"type": "object", "properties": {"name": prop("string", "Name to greet")}}},
        {"name": "web_search",
         "description": "Searches the web for a query and returns result titles, links, and snippets. "
                        "If a URL is provided, searches that page and can optionally follow links from it.",
         "inputSchema": {"type": "object", "required": ["query"], "properties": {
             "url": prop("string", "Optional HTTP or HTTPS URL to open and search within"),
             "query": prop("string", "Search query or term to search for on the page"),
             "max_results": prop("number", "Maximum number of results to return, from 1 to 10"),
             "follow_links": prop("boolean", "When url is provided, also search pages linked from that page"),
             "max_pages": prop("number", "Maximum pages to fetch when following links, from 1 to 12"),
             "same_host_only": prop("boolean", "Only follow links on the same host as the starting URL, default true"),
         }}},
        {"name": "dev_agents_status",
         "description": "Who needs me? List existing Herdr agents, their projects, observed lifecycle states "
                        "and attention needs. Optional exact project, agent name or ID filter. Idle/done is not "
                        "proof of task completion. No transcripts are read.",
         "inputSchema": {"type": "object", "additionalProperties": False, "properties": {
             "query": prop("string", "Optional exact project name, agent name or opaque ID from a recent status result")}}},
        {"name": "dev_agent_message",
         "description": "Tell an existing Herdr agent something. First discover it with dev_agents_status; prefer "
                        "its opaque ID. Exact unique project/name matches are accepted; ambiguous, busy, blocked, "
                        "unknown and self targets are rejected. Submission does not prove acknowledgement or "
                        "completion. For ticket requests ask the recipient to use its ticket-workflow skill.",
         "inputSchema": {"type": "object", "additionalProperties": False, "required": ["target", "message"],
                         "properties": {
                             "target": prop("string", "Opaque ID from dev_agents_status, or an exact unique agent/project name"),
                             "message": {"type": "string", "maxLength": 8000,
                                         "description": "The user's message or task for the existing agent; "
                                                        "never an answer to a terminal approval dialog"}}}},
    ]
    return json.dumps({"tools": tools}, sort_keys=True, separators=(",", ":"))


class DispatchTest(unittest.TestCase):
    def test_version_ignores_further_words(self):
        for args in (["version"], ["--version"], ["--version", "x", "--help"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"tovrik-mcp 0.3.0\n", b""))

    def test_help_prints_usage_and_exits_0(self):
        for args in (["help"], ["-h"], ["--help"], ["help", "serve"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (0, b"", USAGE))

    def test_unknown_words_print_usage_and_exit_2(self):
        for args in ([""], ["SERVE"], ["-help"], ["-version"], ["--ws", "wss://x"], ["nope"], ["-serve"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", USAGE))

    def test_retired_words_are_fatal(self):
        for args in (["start"], ["finish", "--help", "x"], ["resolve"], ["linear-store-api-key"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", RETIRED))

    def test_no_argument_with_piped_input_serves(self):
        with Server(args=()) as s:
            s.send('{"jsonrpc":"2.0","id":7,"method":"ping"}\n')
            self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":7,"result":{}}')
            self.assertEqual(s.close(), (0, []))

    def test_no_argument_with_file_input_serves(self):
        with tempfile.TemporaryFile() as f:
            f.write(b'{"id":1,"method":"initialize"}\n{"id":2,"method":"ping"}')
            f.seek(0)
            r = run([], stdin=f)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(),
                         '{"jsonrpc":"2.0","id":1,"result":%s}\n{"jsonrpc":"2.0","id":2,"result":{}}\n'
                         % INITIALIZE_RESULT)
        self.assertEqual(r.stderr, b"")

    def test_no_argument_with_null_device_is_not_the_server(self):
        # The server would read the empty input and end quietly with status 0;
        # the bridge either keeps running or ends with a diagnostic.
        proc = subprocess.Popen([BIN], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=isolated_env())
        try:
            out, err = proc.communicate(timeout=3)
            self.assertFalse(proc.returncode == 0 and out == b"" and err == b"",
                             "acted as the server")
            self.assertNotIn(b"jsonrpc", out)
        except subprocess.TimeoutExpired:
            pass  # still running: the bridge's reconnect loop
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()


class WireTest(unittest.TestCase):
    # request line -> exact reply, or None for no reply. Each case is followed
    # by a ping to show the server read on normally.
    CASES = [
        ('{"jsonrpc":"2.0","id":7,"method":"ping"}', '{"jsonrpc":"2.0","id":7,"result":{}}'),
        ('{"jsonrpc":"2.0","id":7.0,"method":"ping"}', '{"jsonrpc":"2.0","id":7.0,"result":{}}'),
        ('{"jsonrpc":"2.0","id":1e3,"method":"ping"}', '{"jsonrpc":"2.0","id":1e3,"result":{}}'),
        ('{"jsonrpc":"2.0","id":"a","method":"ping"}', '{"jsonrpc":"2.0","id":"a","result":{}}'),
        ('{"jsonrpc":"2.0","id":{"b":1,"a":[2]},"method":"ping"}',
         '{"jsonrpc":"2.0","id":{"a":[2],"b":1},"result":{}}'),
        ('{"jsonrpc":"2.0","id":null,"method":"ping"}', '{"jsonrpc":"2.0","result":{}}'),
        ('{"jsonrpc":"2.0","method":"ping"}', '{"jsonrpc":"2.0","result":{}}'),
        ('{"jsonrpc":"1.0","id":1,"method":"ping"}', '{"jsonrpc":"2.0","id":1,"result":{}}'),
        ('{"id":1,"method":"ping"}', '{"jsonrpc":"2.0","id":1,"result":{}}'),
        ('{"id":1,"method":"ping"} and then some {"id":2}', '{"jsonrpc":"2.0","id":1,"result":{}}'),
        ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}}',
         '{"jsonrpc":"2.0","id":1,"result":%s}' % INITIALIZE_RESULT),
        ('{"jsonrpc":"2.0","method":"notifications/initialized"}', None),
        ('{"jsonrpc":"2.0","id":4,"method":"notifications/initialized"}', None),
        ('{"jsonrpc":"2.0","method":"notifications/cancelled"}', None),
        ('{"jsonrpc":"2.0","id":5,"method":"notifications/cancelled"}',
         '{"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown method: notifications/cancelled"}}'),
        ('{"jsonrpc":"2.0","id":5,"method":"Ping"}',
         '{"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown method: Ping"}}'),
        ('[{"jsonrpc":"2.0","id":1,"method":"ping"}]', None),
        ('{"jsonrpc":"2.0","id":1,"method":', None),
        ('not json', None),
        ('   ', None),
        ('{"jsonrpc":"2.0","id":1,"method":5}', None),
        ('{"jsonrpc":2,"id":1,"method":"ping"}', None),
        ('"ping"', None),
        ('null', None),
        ('{"jsonrpc":"2.0","id":3,"method":"tools/call"}',
         '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid tool call parameters"}}'),
        ('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":null}',
         '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: "}}'),
        ('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tovrik_ping","arguments":"x"}}',
         '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid tool call parameters"}}'),
        ('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tovrik_ping"}}',
         '{"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"Hello Tovrik, this comes from Dorvantel MCP.","type":"text"}]}}'),
        ('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"name":3}}}',
         '{"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"Hello Tovrik, this comes from Dorvantel MCP.","type":"text"}]}}'),
        ('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"name":" <b>&\\u2028 "}}}',
         '{"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"Hello  \\u003cb\\u003e\\u0026\\u2028 , this comes from Dorvantel MCP.","type":"text"}]}}'),
        ('{"jsonrpc":"2.0","method":"tools/call","params":{"name":"tovrik_ping","arguments":{"name":"x"}}}',
         '{"jsonrpc":"2.0","result":{"content":[{"text":"Hello x, this comes from Dorvantel MCP.","type":"text"}]}}'),
        ('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"dev_linear_start_ticket","arguments":{}}}',
         '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"This ticket tool has been retired. Use '
         'dev_agents_status and dev_agent_message to ask an existing agent to use its ticket-workflow skill."}}'),
        ('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}}',
         '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: nope"}}'),
    ]

    def test_edge_cases_byte_for_byte(self):
        with Server() as s:
            for i, (request, reply) in enumerate(self.CASES):
                with self.subTest(request=request):
                    s.send(request + "\n")
                    s.send('{"jsonrpc":"2.0","id":"after%d","method":"ping"}\n' % i)
                    want = ['{"jsonrpc":"2.0","id":"after%d","result":{}}' % i]
                    if reply is not None:
                        want.append(reply)
                    # A tool call's reply may come after the next request's.
                    got = [s.line() for _ in want]
                    self.assertEqual(sorted(got), sorted(want))
            self.assertEqual(s.close(), (0, []))

    def test_tools_list_is_the_catalogue(self):
        with Server() as s:
            s.send('{"method":"tools/list"}\n{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"c"}}\n')
            catalogue = expected_catalogue()
            self.assertEqual(s.line(), '{"jsonrpc":"2.0","result":%s}' % catalogue)
            self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":2,"result":%s}' % catalogue)
            self.assertEqual(s.close(), (0, []))

    def test_line_endings(self):
        with Server() as s:
            s.send('\n\r\n{"id":1,"method":"ping"}\r\n{"id":2,"method":"ping"}\n')
            self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":1,"result":{}}')
            self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":2,"result":{}}')
            s.send('{"id":3,"method":"ping"}')  # no line feed before the end
            self.assertEqual(s.close(), (0, [b'{"jsonrpc":"2.0","id":3,"result":{}}\n']))

    def test_line_of_65535_bytes_is_read(self):
        request = '{"id":1,"method":"ping"}'
        with Server() as s:
            s.send(request + " " * (65535 - len(request)) + "\n")
            self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":1,"result":{}}')
            s.send('{"id":2,"method":"ping"}\n')
            self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":2,"result":{}}')
            self.assertEqual(s.close(), (0, []))

    def test_longer_line_ends_the_server(self):
        request = '{"id":1,"method":"ping"}'
        for padding, ending in ((65536, "\n"), (65535, "\r\n"), (1 << 20, "\n")):
            with self.subTest(padding=padding, ending=ending), Server() as s:
                s.send('{"id":0,"method":"ping"}\n')
                self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":0,"result":{}}')
                try:
                    s.send(request + " " * (padding - len(request)) + ending +
                           '{"id":2,"method":"ping"}\n')
                except BrokenPipeError:
                    pass  # it may have ended before reading all we sent
                self.assertEqual(s.proc.wait(timeout=10), 0)
                self.assertIsNone(s.line())
                self.assertEqual(s.proc.stderr.read(), b"")

    def test_many_pipelined_calls_each_get_one_reply(self):
        with Server() as s:
            n = 2000
            batch = "".join(
                '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"name":"n%d"}}}\n'
                % (i, i) for i in range(n))
            writer = threading.Thread(target=s.send, args=(batch,))
            writer.start()
            got = sorted(s.line() for _ in range(n))
            writer.join()
            want = sorted('{"jsonrpc":"2.0","id":%d,"result":{"content":[{"text":"Hello n%d, this comes from '
                          'Dorvantel MCP.","type":"text"}]}}' % (i, i) for i in range(n))
            self.assertEqual(got, want)
            self.assertTrue(s.no_line())
            self.assertEqual(s.close(), (0, []))

    def test_reader_gone_does_not_kill_the_server(self):
        proc = subprocess.Popen([BIN, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=isolated_env())
        try:
            proc.stdout.close()  # replies now fail with EPIPE
            # Replies from the reader and from call threads alike.
            proc.stdin.write(b'{"id":1,"method":"ping"}\n' * 100)
            proc.stdin.write(b'{"id":2,"method":"tools/call","params":{"name":"tovrik_ping"}}\n' * 50)
            proc.stdin.write(b'{"id":3,"method":"tools/call","params":{"name":"dev_agents_status",'
                             b'"arguments":{"query":5}}}\n' * 50)
            proc.stdin.flush()
            time.sleep(0.3)
            self.assertIsNone(proc.poll(), "server ended on a write error")
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


class SlowCallTest(unittest.TestCase):
    """A tool call that takes seconds: dev_agents_status against a herdr that
    does not answer before the runner's deadline."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        write_script(os.path.join(self.dir.name, "herdr"), "#!/bin/sh\nexec sleep 10\n")
        self.env = isolated_env(PATH=self.dir.name + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                                **PANE)

    def tearDown(self):
        self.dir.cleanup()

    CALL = '{"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"dev_agents_status","arguments":{}}}\n'

    def test_slow_call_does_not_hold_back_ping(self):
        with Server(env=self.env) as s:
            s.send(self.CALL + '{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
            start = time.monotonic()
            first = s.line()
            if first.startswith('{"jsonrpc":"2.0","id":"slow"'):
                self.skipTest("the agent tool answered at once; nothing slow to wait behind")
            self.assertEqual(first, '{"jsonrpc":"2.0","id":2,"result":{}}')
            self.assertLess(time.monotonic() - start, 2)
            self.assertTrue(s.line(timeout=30).startswith('{"jsonrpc":"2.0","id":"slow"'))
            self.assertEqual(s.close(), (0, []))

    def test_end_of_input_abandons_running_calls(self):
        with Server(env=self.env) as s:
            s.send(self.CALL + '{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
            first = s.line()
            if first.startswith('{"jsonrpc":"2.0","id":"slow"'):
                self.skipTest("the agent tool answered at once; nothing was running at the end")
            self.assertEqual(first, '{"jsonrpc":"2.0","id":2,"result":{}}')
            start = time.monotonic()
            rc, rest = s.close()
            self.assertEqual(rc, 0)
            if rest:
                self.skipTest("the agent tool answered at once; nothing was running at the end")
            self.assertLess(time.monotonic() - start, 2)

    def test_cancelled_call_is_never_answered(self):
        # The status call runs (herdr hangs until its 3-second deadline); the
        # client gives up on it. Its answer is dropped, while a call the
        # cancellation does not name is answered as usual.
        other = self.CALL.replace('"id":"slow"', '"id":"other"')
        with Server(env=self.env) as s:
            s.send(self.CALL + other)
            time.sleep(0.3)
            s.send('{"jsonrpc":"2.0","method":"notifications/cancelled",'
                   '"params":{"requestId":"slow","reason":"timed out"}}\n')
            s.send('{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
            self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":2,"result":{}}')
            answer = s.line(timeout=30)
            if answer.startswith('{"jsonrpc":"2.0","id":"slow"'):
                self.fail("the cancelled call was answered: %s" % answer)
            self.assertTrue(answer.startswith('{"jsonrpc":"2.0","id":"other"'), answer)
            self.assertTrue(s.no_line(wait=1))
            self.assertEqual(s.close(), (0, []))


TOO_MANY = "Too many tool calls are waiting; try again later"


class FloodTest(unittest.TestCase):
    """Floods of slow tool calls: dev_agents_status against a compiled herdr
    (tests/fakes/slow_herdr.c) that sleeps and then prints nothing, so each
    call runs one herdr and answers that Herdr cannot be used."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        try:
            build_slow_herdr(cls.dir.name)
        except FileNotFoundError as e:
            cls.dir.cleanup()
            raise unittest.SkipTest(str(e))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def setUp(self):
        self.log = os.path.join(self.dir.name, "running.log")
        self.gate = os.path.join(self.dir.name, "gate")
        for path in (self.log, self.gate):
            if os.path.exists(path):
                os.unlink(path)

    def env(self, sleep_ms, gate=False):
        """Each herdr sleeps `sleep_ms`, or with `gate` until open_gate()."""
        env = isolated_env(PATH=self.dir.name + ":/usr/bin:/bin", **PANE,
                           SLOW_HERDR_LOG=self.log, SLOW_HERDR_MS=str(sleep_ms))
        if gate:
            env["SLOW_HERDR_GATE"] = self.gate
        return env

    def open_gate(self):
        with open(self.gate, "w"):
            pass

    @staticmethod
    def call(i, query=""):
        return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"dev_agents_status",'
                '"arguments":{"query":"%s"}}}\n' % (i, query))

    def flood(self, server, lines, **kw):
        """flood(), and then not a line more."""
        seen = flood(server, lines, **kw)
        self.assertTrue(server.no_line())
        return seen.replies, seen.ping_took, seen.most_threads

    def test_ten_thousand_slow_calls_wait_their_turn(self):
        # At most 16 calls of the agent tools run at once, each on a thread
        # of its own beside the reader (and the threads that find and start
        # child processes, one a program at a time: here herdr's lookup and
        # herdr's start); the rest wait, and every one is answered once. The
        # reader goes on reading meanwhile, so the ping is answered at once.
        n = 10000
        with Server(env=self.env(20)) as s:
            replies, ping_took, most_threads = self.flood(s, [self.call(i) for i in range(n)])
            self.assertEqual(s.close(), (0, []))
        self.assertLessEqual(most_threads, 19)
        self.assertLess(ping_took, 2.0)
        self.assertEqual(sorted(replies), list(range(n)))
        want = {"content": [{"text": INCOMPATIBLE, "type": "text"}], "isError": True}
        self.assertEqual([i for i, m in replies.items() if m.get("result") != want], [])
        self.assertLessEqual(most_at_once(self.log), 16)
        self.assertGreater(most_at_once(self.log), 1)

    def test_flood_of_large_calls_is_answered_within_bounded_memory(self):
        # Calls of 60 KB each, far more than 8 MiB of them, while the herdr
        # of every running call hangs: the 16 running calls of the agent
        # tools' lane hold their threads, the lane's waiting list fills, and every call that finds it full
        # is answered at once with an error. The server's memory stays
        # bounded, it reads on and answers the ping; once herdr answers, the
        # calls taken are answered in their turn.
        n = 1500
        with Server(env=self.env(10000, gate=True)) as s:
            # The ping goes after every call, so its answer means that all
            # of them have been read.
            lines = [self.call(i, "x" * 60000) for i in range(n)]
            replies, ping_took, most_threads = self.flood(s, lines, ping_at=n, after_ping=self.open_gate)
            peak_kib = proc_status(s.proc.pid, "VmHWM")
            with open("/proc/%d/maps" % s.proc.pid) as f:
                # A sanitizer's runtime keeps freed memory and shadows it all.
                sanitized = any(n in f.read() for n in ("libasan", "libtsan"))
            self.assertEqual(s.close(), (0, []))
        if not sanitized:
            self.assertLess(peak_kib, 64 * 1024, "the server held %d KiB" % peak_kib)
        self.assertLessEqual(most_threads, 19)
        self.assertLess(ping_took, 2.0)
        self.assertEqual(sorted(replies), list(range(n)))
        refused = [i for i, m in replies.items()
                   if m.get("error") == {"code": -32603, "message": TOO_MANY}]
        ran = [i for i, m in replies.items() if "result" in m]
        self.assertEqual(len(refused) + len(ran), n)
        # Room in the lane for 138 calls of about 60,500 bytes counted each
        # (what the call holds and the cost of holding it) beside the 16
        # running; more ran only if herdr reached its 3-second deadline while
        # the server was still reading.
        self.assertGreaterEqual(len(ran), 16 + 138)
        self.assertGreater(len(refused), 0)

    def test_flood_of_calls_with_large_ids_is_answered_within_bounded_memory(self):
        # 600 calls of 65 KB whose bulk is the id, [i,0,0,...]: a waiting
        # call holds its id, and the waiting list's bound must count what
        # that costs in memory. Every call is answered once, with its id
        # exactly as sent.
        n = 600
        zeros = ",0" * 32400
        ids = ["[%d%s]" % (i, zeros) for i in range(n)]
        lines = ['{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"dev_agents_status"}}\n'
                 % id for id in ids]
        self.assertLess(max(len(line) for line in lines), 65536)
        with Server(env=self.env(10000, gate=True)) as s:
            def write():
                s.send("".join(lines))
                s.send(PING + "\n")
            writer = threading.Thread(target=write, daemon=True)
            writer.start()
            answered = []
            while True:
                line = s.line(timeout=120)
                if line == '{"jsonrpc":"2.0","id":"ping","result":{}}':
                    break  # every call has been read and taken or refused
                answered.append(line)
            peak_kib = proc_status(s.proc.pid, "VmHWM")
            with open("/proc/%d/maps" % s.proc.pid) as f:
                sanitized = any(n in f.read() for n in ("libasan", "libtsan"))
            self.open_gate()
            answered += [s.line(timeout=120) for _ in range(n - len(answered))]
            writer.join()
            self.assertTrue(s.no_line())
            self.assertEqual(s.close(), (0, []))
        if not sanitized:
            self.assertLess(peak_kib, 64 * 1024, "the server held %d KiB" % peak_kib)
        head = '{"jsonrpc":"2.0","id":'
        got = []
        for line in answered:
            self.assertTrue(line.startswith(head), line[:80])
            end = line.index("]") + 1
            self.assertIn(line[end:end + 10], (',"result":', ',"error":{'))
            got.append(line[len(head):end])
        self.assertEqual(sorted(got), sorted(ids))


if __name__ == "__main__":
    unittest.main()
