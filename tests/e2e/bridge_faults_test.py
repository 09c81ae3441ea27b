"""Black-box tests of `tovrik-mcp bridge` against an endpoint that misbehaves:
one that closes but leaves TCP open, sends frames a server must not send,
sends messages too big to take, or vanishes from the network."""

import json
import os
import subprocess
import sys
import threading
import time
import unittest

from support import BIN
from support.bridge import CHILD, TOKEN, BridgeTestBase, TLSBridgeTestBase
from support.netns import netns_unavailable
from support.process import alive, write_script

import xiaozhi_endpoint
from xiaozhi_endpoint import CLOSE, CLOSED, TEXT, close_frame, frame

# How long the bridge may take to end a session after the endpoint's close
# or a protocol error, with some room for a loaded machine.
SESSION_END_BOUND = 2.0


class RawEndpointTestBase(BridgeTestBase):
    def setUp(self):
        super().setUp()
        self.raw = xiaozhi_endpoint.RawEndpoint()
        self.addCleanup(self.raw.stop)

    def start_raw(self, *extra):
        return self.start(*extra, url=self.raw.url(TOKEN))

    def ended_line(self, b):
        """Waits for the line "connection ended: ..." and returns it with its arrival time."""
        while True:
            line = b.line(timeout=15)
            if line.startswith("connection ended: "):
                return line, time.monotonic()


class ClosingTest(RawEndpointTestBase):
    """A close from the endpoint ends the session even when the endpoint then
    keeps TCP open."""

    def test_close_then_tcp_kept_open(self):
        b = self.start_raw()
        conn = self.raw.accept()
        self.expect_connected(b)
        pids = self.wait_pids(1)
        self.assertEqual(len(pids), 1)

        conn.send(close_frame(1000))
        sent = time.monotonic()
        self.assertEqual(conn.read_frame(), (CLOSE, b"\x03\xe8"))  # the same code back
        line, ended = self.ended_line(b)
        self.assertEqual(line, "connection ended: read websocket: websocket: close 1000 (normal)")
        self.assertLess(ended - sent, SESSION_END_BOUND)
        print("\nclose to session end: %.0f ms" % ((ended - sent) * 1000), file=sys.stderr)
        b.expect("reconnecting in 1s (attempt 1)")
        self.assertTrue(conn.wait_eof(timeout=1))  # the bridge let go of the connection
        self.assertFalse(alive(pids[0]))

        self.raw.accept()  # the next dial
        self.expect_connected(b)

    def test_invalid_frames_end_the_session(self):
        cases = [
            ("reserved bits", frame(TEXT, b"{}", rsv=4),
             "the WebSocket frame contained illegal reserved bits"),
            ("masked frame from the server", frame(TEXT, b"{}", mask=b"abcd"),
             "the WebSocket frame was masked"),
            ("close payload of one byte", frame(CLOSE, b"\x03"),
             "the WebSocket close frame payload size was invalid"),
            ("fragmented control frame", frame(CLOSE, b"\x03\xe8", fin=False),
             "the WebSocket control frame was fragmented"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                b = self.start_raw("--reconnect=false")
                conn = self.raw.accept()
                self.expect_connected(b)
                conn.send(data)
                sent = time.monotonic()
                self.assertEqual(conn.read_frame(), (CLOSE, b"\x03\xea"))  # 1002, protocol error
                self.assertEqual(b.wait(timeout=15), 1)
                self.assertLess(time.monotonic() - sent, SESSION_END_BOUND)
                self.assertEqual(b.all[-1], "read websocket: " + want)
                for pid in self.child_pids():
                    self.assertFalse(alive(pid))


class RefusalTextTest(RawEndpointTestBase):
    """Only the handshake's status code 401 or 403 stops the bridge for good;
    a text that reads like one is a lost connection like any other."""

    def test_close_reason_403_forbidden(self):
        b = self.start_raw()
        conn = self.raw.accept()
        self.expect_connected(b)
        conn.send(close_frame(1000, b"403 Forbidden"))
        b.expect("connection ended: read websocket: websocket: close 1000 (normal): 403 Forbidden",
                 "reconnecting in 1s (attempt 1)")
        self.raw.accept()
        self.expect_connected(b)

    def test_401_unauthorized_in_the_reason_phrase_of_a_503(self):
        b = self.start_raw()
        self.raw.accept(answer=b"HTTP/1.1 503 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
        b.expect("connection ended: websocket dial failed: websocket: bad handshake; "
                 "status=503 401 Unauthorized",
                 "reconnecting in 1s (attempt 1)")
        self.raw.accept()
        self.expect_connected(b)


class FloodTest(RawEndpointTestBase):
    """An endpoint that sends one-byte frames that are not JSON, as fast as
    it can: with --audit or --debug, the bridge's log may grow by at most
    eight times what the endpoint sent plus 16 KiB, and then the session
    ends with close 1008. A refused call before the flood keeps its audit."""

    FRAMES = 20000

    def test_one_byte_invalid_frames(self):
        refused = ('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":'
                   '{"name":"web_search","arguments":{"query":"weather"}}}')
        for flag in ("--audit", "--debug"):
            with self.subTest(flag):
                b = self.start_raw(flag, "--reconnect=false")
                conn = self.raw.accept()
                self.expect_connected(b)
                conn.send(frame(TEXT, refused.encode()))
                self.assertEqual(conn.read_frame()[0], TEXT)

                # The bridge's answers are read on while the flood goes out.
                frames = []

                def drain():
                    try:
                        while True:
                            frames.append(conn.read_frame(timeout=15))
                    except (EOFError, OSError):
                        pass
                reader = threading.Thread(target=drain)
                reader.start()
                flood = frame(TEXT, b"x") * self.FRAMES
                try:
                    conn.send(flood)
                except OSError:
                    pass  # the bridge closed the connection before the end
                self.assertEqual(b.wait(timeout=30), 1)
                reader.join(30)
                conn.close()

                self.assertEqual(b.all[-1], "too many refused messages from the endpoint; "
                                 "closed the connection with 1008 (policy violation)")
                self.assertIn((CLOSE, b"\x03\xf0"), frames)
                # Every frame handled has its line; one more was read and
                # not handled. Each is three bytes on the wire.
                marker = "bridge audit: jsonrpc=unknown" if flag == "--audit" else "<< ws x"
                handled = len([l for l in b.all if l.startswith(marker)])
                self.assertLess(handled, self.FRAMES)
                wire = 3 * (handled + 1) + len(refused) + 2
                logged = sum(len(l.encode()) + 1 for l in b.all)
                print("\n%s: %d frames handled, %d log bytes, %.2f per wire byte"
                      % (flag, handled, logged, logged / wire), file=sys.stderr)
                self.assertLessEqual(logged, 8 * wire + 16 * 1024 + 1024)
                if flag == "--audit":
                    self.assertIn('tool="web_search"', b.all[3])
                    self.assertIn("denied=true", b.all[3])


class TLSClosingTest(TLSBridgeTestBase):
    """A close over wss ends the session as it does over plain TCP."""

    def test_endpoint_close(self):
        b, conn = self.start_tls()
        started = time.monotonic()
        conn.close(4001, "bye")
        self.assertEqual(conn.close_code, 4001)
        b.expect("connection ended: read websocket: websocket: close 4001: bye")
        self.assertLess(time.monotonic() - started, SESSION_END_BOUND)
        b.expect("reconnecting in 1s (attempt 1)")
        self.tls_endpoint.accept()
        self.expect_connected(b)


class MessageSizeTest(BridgeTestBase):
    """One message from the endpoint is at most 1 MiB."""

    LIMIT = 1024 * 1024

    def test_limit(self):
        b = self.start()
        conn = self.endpoint.accept()
        self.expect_connected(b)

        # A message of exactly the limit is read and handled.
        head = '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"'
        tail = '"}}'
        conn.send(head + "x" * (self.LIMIT - len(head) - len(tail)) + tail)
        self.assertEqual(json.loads(conn.recv())["id"], 1)

        # One byte more is refused with 1009 and ends the session; then the
        # bridge dials again.
        conn.send(b"[" + b"[]," * ((self.LIMIT - 1) // 3) + b"[]]")
        self.assertIs(conn.recv(), CLOSED)
        self.assertEqual(conn.close_code, 1009)
        b.expect("connection ended: read websocket: "
                 "the WebSocket message exceeded the locally configured limit",
                 "reconnecting in 1s (attempt 1)")
        self.dialled_again(b, 2)


@unittest.skipIf(netns_unavailable(), netns_unavailable())
class DeadNetworkTest(BridgeTestBase):
    """The endpoint and the bridge live in network namespaces of their own,
    joined by veth pairs; cutting a link makes the peer vanish without a word.
    TCP keepalive (no traffic) and the bound on unacknowledged data (a reply
    in flight) must each end the session within about a minute."""

    def ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True)

    def setUp(self):
        super().setUp()
        tag = os.getpid() % 100000
        self.ep_ns, self.br_ns = "tvk-ep-%d" % tag, "tvk-br-%d" % tag
        for ns in (self.ep_ns, self.br_ns):
            self.ip("netns", "add", ns)
            self.addCleanup(subprocess.run, ["ip", "netns", "del", ns], capture_output=True)
            self.ip("-n", ns, "link", "set", "lo", "up")
        self.links = []
        for i in (1, 2):
            ep_if, br_if = "tvke%d-%d" % (i, tag), "tvkb%d-%d" % (i, tag)
            self.ip("link", "add", ep_if, "netns", self.ep_ns, "type", "veth",
                    "peer", "name", br_if, "netns", self.br_ns)
            self.ip("-n", self.ep_ns, "addr", "add", "10.250.%d.1/30" % i, "dev", ep_if)
            self.ip("-n", self.br_ns, "addr", "add", "10.250.%d.2/30" % i, "dev", br_if)
            self.ip("-n", self.ep_ns, "link", "set", ep_if, "up")
            self.ip("-n", self.br_ns, "link", "set", br_if, "up")
            self.links.append((ep_if, "10.250.%d.1" % i))
        self.far = xiaozhi_endpoint.Endpoint(host="0.0.0.0", netns=self.ep_ns)
        self.addCleanup(self.far.stop)

    def test_vanished_endpoint_is_noticed_and_dialled_again(self):
        # A child that says nothing until told to, then writes one line,
        # which the bridge sends into the dead link.
        go = os.path.join(self.dir, "go")
        late = write_script(os.path.join(self.dir, "late-child"),
                            "#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.05; done\n"
                            "echo '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}'\n"
                            "exec sleep 3600\n" % go)
        cases = [("idle", CHILD), ("reply in flight", late)]

        runs = []  # (name, child, bridge, endpoint-side link)
        for (name, child), (ep_if, addr) in zip(cases, self.links):
            b = self.start(child=child, url=self.far.url(TOKEN, host=addr),
                           command=["ip", "netns", "exec", self.br_ns, BIN, "bridge"])
            conn = self.far.accept()
            self.addCleanup(conn.drop)  # no closing handshake over a dead link
            self.expect_connected(b, command=child)
            if name == "idle":
                self.assertEqual(self.request(conn, 1, "ping"),
                                 '{"id":1,"jsonrpc":"2.0","result":{"echo":"ping"}}')
            runs.append((name, child, b, ep_if))

        cut = time.monotonic()
        for _, _, _, ep_if in runs:
            self.ip("-n", self.ep_ns, "link", "set", ep_if, "down")
        open(go, "w").close()

        def left():
            return max(1, 90 - (time.monotonic() - cut))

        for name, child, b, ep_if in runs:
            with self.subTest(name):
                line = b.line(timeout=left())
                while line.startswith("mcp stderr: "):
                    line = b.line(timeout=left())
                self.assertTrue(line.startswith("connection ended: "), line)
                print("\n%s: link cut to session end: %.1f s (%s)"
                      % (name, time.monotonic() - cut, line), file=sys.stderr)
                b.expect("reconnecting in 1s (attempt 1)")
                # Back up, the link carries the next dial (after a failed
                # one or two while the neighbour entry recovers).
                self.ip("-n", self.ep_ns, "link", "set", ep_if, "up")
                self.ip("-n", self.br_ns, "neigh", "flush", "all")
                self.far.accept(timeout=30)
                line = b.line()
                while line != "connected to XiaoZhi MCP endpoint":
                    self.assertTrue(line.startswith(("connection ended: websocket dial failed: ",
                                                     "reconnecting in ", "mcp stderr: ")), line)
                    line = b.line()

if __name__ == "__main__":
    unittest.main()
