"""Black-box tests of `tovrik-mcp bridge` against a loopback endpoint that
plays XiaoZhi (tests/fakes/xiaozhi_endpoint.py), with the real server or a
small fake child (tests/fakes/mcp_child.py) behind it."""

import json
import os
import resource
import signal
import tempfile
import time
import unittest

from support import BIN
from support.bridge import CHILD, TOKEN, BridgeTestBase, TLSBridgeTestBase
from support.keyring import FakeSecretTool
from support.process import alive, children_of, leave_free_descriptors, open_descriptors, run

import xiaozhi_endpoint
from xiaozhi_endpoint import CLOSED


class RealServerTest(BridgeTestBase):
    """The real `tovrik-mcp serve` behind the bridge."""

    def test_initialize_list_call_and_refusal(self):
        b = self.start(child=None)
        conn = self.endpoint.accept()
        self.expect_connected(b, command=BIN, args="serve")
        self.assertEqual(conn.path, "/mcp/?token=" + TOKEN)
        self.assertNotIn("User-Agent", conn.headers)

        init = json.loads(self.request(conn, 1, "initialize", {
            "protocolVersion": "2024-11-05", "capabilities": {},
            "clientInfo": {"name": "xiaozhi", "version": "1"}}))
        self.assertEqual(init["id"], 1)
        self.assertEqual(init["result"]["serverInfo"]["version"], "0.3.0")
        conn.send('{"jsonrpc":"2.0","method":"notifications/initialized"}')

        tools = json.loads(self.request(conn, 2, "tools/list"))
        self.assertEqual([t["name"] for t in tools["result"]["tools"]],
                         ["tovrik_ping", "dev_agents_status"])

        ping = json.loads(self.request(conn, 3, "tools/call", {"name": "tovrik_ping"}))
        self.assertEqual(ping["id"], 3)
        self.assertEqual(ping["result"]["content"][0]["type"], "text")

        refused = self.request(conn, 4, "tools/call",
                               {"name": "web_search", "arguments": {"query": "x"}})
        self.assertEqual(refused,
                         '{"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":'
                         '"Tool is not allowed through the XiaoZhi bridge: web_search"}}\n')

        children = children_of(b.proc.pid)
        self.assertEqual(len(children), 1)
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assertFalse(alive(children[0]))


class PumpTest(BridgeTestBase):
    """Both directions through the bridge, with the fake child."""

    def test_frames_both_ways(self):
        b = self.start("--debug")
        conn = self.endpoint.accept()
        self.expect_connected(b)

        # Text and binary messages reach the child as one re-encoded line each.
        self.assertEqual(self.request(conn, 1, "tools/list"),
                         '{"id":1,"jsonrpc":"2.0","result":{"tools":'
                         '[{"name":"tovrik_ping"},{"name":"dev_agents_status"}]}}')
        conn.send(b'{"method":"ping","id":2,"jsonrpc":"2.0","extra":true}')
        self.assertEqual(conn.recv(), '{"id":2,"jsonrpc":"2.0","result":{"echo":"ping"}}')
        self.wait_for_child_input(
            b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n'
            b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n')

        # Refusals are answered by the bridge, with a line feed, and reach no one.
        conn.send("not json")
        self.assertEqual(conn.recv(),
                         '{"jsonrpc":"2.0","error":{"code":-32700,"message":"Invalid JSON frame"}}\n')
        conn.send('[{"jsonrpc":"2.0","id":5,"method":"ping"}]')
        self.assertEqual(conn.recv(), '{"jsonrpc":"2.0","error":{"code":-32600,'
                                      '"message":"Invalid JSON-RPC request"}}\n')

        # Pings are answered while the bridge reads.
        conn.ping()

        # Child output: empty and CR-only lines skipped, other lines sent as they are.
        conn.send(json.dumps({"jsonrpc": "2.0", "method": "raw",
                              "params": {"lines": "\n\r\nnot json\r\n{\"id\":7}\n"}}))
        self.assertEqual(conn.recv(), "not json")
        self.assertEqual(conn.recv(), '{"id":7}')
        self.assertTrue(conn.nothing_more())

        b.proc.send_signal(signal.SIGINT)
        self.assertEqual(b.wait(), 0)
        debug = [l for l in b.all if l.startswith(("<< ", ">> "))]
        self.assertIn('<< ws {"id":1,"jsonrpc":"2.0","method":"tools/list"}', debug)
        self.assertIn('<< ws not json', debug)
        self.assertIn('>> bridge-policy {"error":{"code":-32700,"message":"Invalid JSON frame"},'
                      '"jsonrpc":"2.0"}', debug)
        self.assertIn('>> mcp {"id":7}', debug)
        self.assertIn('>> mcp not json', debug)
        for pid in self.child_pids():
            self.assertFalse(alive(pid))

    def test_audit_lines(self):
        b = self.start("--audit")
        conn = self.endpoint.accept()
        self.expect_connected(b)
        self.request(conn, 1, "tools/list")
        conn.send("{")
        conn.recv()
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        audit = [l for l in b.all if l.startswith("bridge audit: ")]
        self.assertEqual(len(audit), 3, audit)
        self.assertIn("dir=ws->mcp", audit[0])
        self.assertIn("dir=mcp->ws", audit[1])
        self.assertIn("deny_code=-32700", audit[2])

    def test_long_stderr_line_does_not_block_the_child(self):
        b = self.start()
        conn = self.endpoint.accept()
        self.expect_connected(b)
        self.assertEqual(self.request(conn, 1, "stderr"), '{"id":1,"jsonrpc":"2.0","result":"ok"}')
        self.assertEqual(self.request(conn, 2, "ping"),
                         '{"id":2,"jsonrpc":"2.0","result":{"echo":"ping"}}')
        b.wait_for_line("mcp stderr: after the long line")
        long_lines = [l for l in b.all if l.startswith("mcp stderr: xxx")]
        self.assertEqual(len(long_lines), 1)


class SessionTest(BridgeTestBase):
    """Session ends, reconnection and signals."""

    def test_endpoint_close_is_answered_and_the_bridge_reconnects(self):
        b = self.start()
        conn = self.endpoint.accept()
        self.expect_connected(b)
        self.request(conn, 0, "ping")  # the first child is up
        conn.close(4001, "bye")
        self.assertEqual(conn.close_code, 4001)
        b.expect("connection ended: read websocket: websocket: close 4001: bye",
                 "reconnecting in 1s (attempt 1)")
        self.dialled_again(b, 1)
        pids = self.wait_pids(2)
        self.assertEqual(len(pids), 2)
        self.assertFalse(alive(pids[0]))

    def test_endpoint_drop_reconnects_and_works_again(self):
        b = self.start()
        conn = self.endpoint.accept()
        self.expect_connected(b)
        conn.drop()
        b.expect("connection ended: read websocket: websocket: close 1006 (abnormal closure): "
                 "unexpected EOF",
                 "reconnecting in 1s (attempt 1)")
        self.dialled_again(b, 9)

    def test_child_exit_ends_the_session_and_a_new_child_comes_next(self):
        b = self.start()
        conn = self.endpoint.accept()
        self.expect_connected(b)
        conn.send('{"jsonrpc":"2.0","id":1,"method":"exit"}')
        b.expect("connection ended: EOF", "reconnecting in 1s (attempt 1)")
        self.assertIs(conn.recv(), CLOSED)
        self.dialled_again(b, 2)
        pids = self.wait_pids(2)
        self.assertEqual(len(pids), 2)
        self.assertNotEqual(pids[0], pids[1])

    def test_child_that_cannot_start_for_want_of_descriptors(self):
        b = self.start()
        conn = self.endpoint.accept()
        self.expect_connected(b)
        self.assertEqual(len(self.wait_pids(1)), 1)
        conn.close(1000)
        b.expect("connection ended: read websocket: websocket: close 1000 (normal)",
                 "reconnecting in 1s (attempt 1)")
        time.sleep(0.3)  # the session's descriptors are closed by now
        fds = open_descriptors(b.proc.pid)
        # Room for the child's first pipe but not its second (EMFILE).
        saved = leave_free_descriptors(b.proc.pid, 3)
        b.expect("connection ended: fork/exec %s: too many open files" % CHILD,
                 "reconnecting in 2s (attempt 2)")
        self.assertEqual(open_descriptors(b.proc.pid), fds)
        resource.prlimit(b.proc.pid, resource.RLIMIT_NOFILE, saved)
        self.dialled_again(b, 3)
        self.assertEqual(len(self.wait_pids(2)), 2)  # the failed start made no child

    def test_without_reconnect_a_clean_close_is_fatal(self):
        b = self.start("--reconnect=false")
        conn = self.endpoint.accept()
        self.expect_connected(b)
        conn.close(1000)
        self.assertEqual(b.wait(), 1)
        self.assertEqual(b.all[-1], "read websocket: websocket: close 1000 (normal)")
        self.assertFalse([l for l in b.all if l.startswith("reconnecting")])
        for pid in self.child_pids():
            self.assertFalse(alive(pid))

    def test_signal_during_a_wait_ends_at_once(self):
        # A separate word false after --reconnect ends the flags: reconnection stays on.
        b = self.start("--mcp-command", os.path.join(self.dir, "no-such-child"),
                       "--reconnect", "false", child=None)
        b.expect("connection ended: fork/exec %s: no such file or directory"
                 % os.path.join(self.dir, "no-such-child"),
                 "reconnecting in 1s (attempt 1)")
        b.expect("connection ended: fork/exec %s: no such file or directory"
                 % os.path.join(self.dir, "no-such-child"),
                 "reconnecting in 2s (attempt 2)", timeout=5)
        started = time.time()
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assertLess(time.time() - started, 1.5)

    def test_stored_url_is_used_when_ws_is_empty(self):
        keyring = FakeSecretTool()
        self.addCleanup(keyring.close)
        self.env = dict(self.env, PATH=keyring.bin + ":" + os.environ["PATH"],
                        FAKE_SECRET_TOOL_LOG=keyring.log,
                        FAKE_SECRET_TOOL_OUT=self.endpoint.url(TOKEN) + "\n")
        b = self.start(url="")
        self.endpoint.accept()
        self.expect_connected(b)
        self.assertEqual(keyring.calls()[0],
                         ["lookup", "service", "tovrik-mcp", "account", "xiaozhi-mcp-url"])

    def test_signal_during_a_session_kills_the_child(self):
        b = self.start()
        self.endpoint.accept()
        self.expect_connected(b)
        pids = self.wait_pids(1)
        self.assertEqual(len(pids), 1)
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assertFalse(alive(pids[0]))

    def test_ctrl_c_reaches_only_the_bridge(self):
        # The terminal sends SIGINT to its whole foreground group: the bridge
        # and, were it in the same group, the child, which would die first
        # and end the session on its own ("connection ended: EOF").
        b = self.start(job=True)
        self.endpoint.accept()
        self.expect_connected(b)
        pids = self.wait_pids(1)
        self.assertEqual(len(pids), 1)
        self.assertNotEqual(os.getpgid(pids[0]), os.getpgid(b.proc.pid))
        os.killpg(b.proc.pid, signal.SIGINT)
        self.assertEqual(b.wait(), 0)
        self.assertEqual(self.child_signals(), [])
        self.assertFalse([l for l in b.all if l.startswith(("connection ended", "reconnecting"))],
                         b.all)
        self.assertFalse(alive(pids[0]))


class TLSTest(TLSBridgeTestBase):
    """wss with a test authority given to the bridge through SSL_CERT_FILE."""

    def test_wss_with_a_trusted_certificate(self):
        b, conn = self.start_tls()
        self.assertEqual(self.request(conn, 1, "ping"),
                         '{"id":1,"jsonrpc":"2.0","result":{"echo":"ping"}}')

    def test_wss_refuses_untrusted_and_misnamed_certificates(self):
        cases = [
            ("unknown authority", self.env, "localhost",
             "connection ended: websocket dial failed: tls: failed to verify certificate: x509: "
             "unable to get local issuer certificate"),
            ("address not in the certificate", self.trusting, "127.0.0.1",
             "connection ended: websocket dial failed: tls: failed to verify certificate: x509: "
             "IP address mismatch"),
        ]
        for name, env, host, want in cases:
            with self.subTest(name):
                self.env = env
                b = self.start("--reconnect=false", url=self.tls_endpoint.url(TOKEN, host=host))
                self.assertEqual(b.wait(), 1)
                self.assertTrue(b.all[-1].startswith("websocket dial failed: tls: "), b.all)
                if want:
                    self.assertEqual("connection ended: " + b.all[-1], want)
                self.assertTrue(self.tls_endpoint.connections.empty())


class RefusalTest(unittest.TestCase):
    def run_bridge(self, args, env=None, timeout=30):
        p = run(["bridge"] + args, env=env, timeout=timeout)
        return p.returncode, p.stderr.decode()

    def test_forbidden_ends_the_run_without_reconnecting(self):
        for status, text in ((403, "403 Forbidden"), (401, "401 Unauthorized")):
            with self.subTest(status=status):
                endpoint = xiaozhi_endpoint.Endpoint(reject=status)
                try:
                    rc, err = self.run_bridge(["--ws", endpoint.url(TOKEN)])
                finally:
                    endpoint.stop()
                self.assertEqual(rc, 1)
                self.assertEqual(err, "websocket dial failed: websocket: bad handshake; status=%s\n"
                                 % text)
                self.assertEqual(len(endpoint.requests), 1)

    def test_blank_ws_means_missing_url_without_asking_the_keyring(self):
        keyring = FakeSecretTool()
        self.addCleanup(keyring.close)
        env = dict(os.environ, PATH=keyring.bin + ":/usr/bin:/bin", FAKE_SECRET_TOOL_LOG=keyring.log)
        rc, err = self.run_bridge(["--ws", "   "], env=env)
        self.assertEqual((rc, err), (1, "missing XiaoZhi MCP URL; run tovrik-mcp "
                                        "xiaozhi-store-url or pass --ws\n"))
        self.assertEqual(keyring.calls(), (None, None))

    def test_missing_secret_tool_is_fatal_when_ws_is_empty(self):
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, PATH=d)
            self.assertEqual(self.run_bridge([], env=env),
                             (1, "secret-tool is required for Secret Service storage\n"))

    def test_url_errors_never_show_the_token(self):
        cases = [
            ("http://h/?token=" + TOKEN, "XiaoZhi MCP URL must start with ws:// or wss://\n"),
            ("wss://h/?tok=" + TOKEN,
             "XiaoZhi MCP URL must be the full Android app URL including token\n"),
            ("wss://h:x/?token=" + TOKEN, "invalid port after host\n"),
            ("wss://h/\x01?token=" + TOKEN, "net/url: invalid control character in URL\n"),
        ]
        for url, want in cases:
            with self.subTest(url=url):
                self.assertEqual(self.run_bridge(["--ws", url]), (1, want))

    def test_urls_no_dial_can_use_end_the_run_at_once(self):
        # They pass the start-up check; the dial finds them unusable, and no
        # wait would mend that: status 1 after the first attempt, with
        # reconnection on.
        cases = [
            ("ws://127.0.0.1:99999/mcp/?token=" + TOKEN,
             "websocket dial failed: dial tcp: address 99999: invalid port\n"),
            ("wss:/127.0.0.1/?token=" + TOKEN, "websocket dial failed: malformed ws or wss URL\n"),
            ("ws:127.0.0.1/?token=" + TOKEN, "websocket dial failed: malformed ws or wss URL\n"),
        ]
        for url, want in cases:
            with self.subTest(url=url):
                self.assertEqual(self.run_bridge(["--ws", url], timeout=10), (1, want))

    def test_url_longer_than_8_kib(self):
        head = "wss://h/mcp/?token=%s&pad=" % TOKEN
        too_long = head + "x" * (8193 - len(head))
        want = (1, "XiaoZhi MCP URL is longer than 8 KiB\n")
        self.assertEqual(self.run_bridge(["--ws", too_long]), want)
        keyring = FakeSecretTool()
        self.addCleanup(keyring.close)
        env = dict(os.environ, PATH=keyring.bin + ":/usr/bin:/bin", FAKE_SECRET_TOOL_LOG=keyring.log,
                   FAKE_SECRET_TOOL_OUT=too_long + "\n")
        self.assertEqual(self.run_bridge([], env=env), want)

    def test_flag_errors(self):
        rc, err = self.run_bridge(["--nope"])
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith("flag provided but not defined: -nope\nUsage of bridge:\n"))
        rc, err = self.run_bridge(["-h"])
        self.assertEqual(rc, 0)
        self.assertIn('  -mcp-args string\n    \tlocal MCP server args, separated by spaces '
                      '(default "serve")\n', err)
        self.assertIn("  -reconnect\n    \tautomatically reconnect when the WebSocket closes "
                      "(default true)\n", err)


if __name__ == "__main__":
    unittest.main()
