"""Black-box tests of `tovrik-mcp bridge` against an endpoint that misbehaves:
one that closes but leaves TCP open, sends frames a server must not send,
or sends messages too big to take."""

import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bridge_test import TOKEN, BridgeTestBase, alive  # noqa: E402
import bridge_test  # noqa: E402
import xiaozhi_endpoint  # noqa: E402
from xiaozhi_endpoint import CLOSE, CLOSED, TEXT, close_frame, frame  # noqa: E402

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


class TLSClosingTest(bridge_test.TLSTest):
    """A close over wss ends the session as it does over plain TCP."""

    # The inherited tests run with the rest of the bridge's tests.
    test_wss_with_a_trusted_certificate = None
    test_wss_refuses_untrusted_and_misnamed_certificates = None

    def test_endpoint_close(self):
        self.env = self.trusting
        b = self.start(url=self.tls_endpoint.url(TOKEN, host="localhost"))
        conn = self.tls_endpoint.accept()
        self.expect_connected(b)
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
        conn2 = self.endpoint.accept()
        self.expect_connected(b)
        self.assertEqual(self.request(conn2, 2, "ping"),
                         '{"id":2,"jsonrpc":"2.0","result":{"echo":"ping"}}')


if __name__ == "__main__":
    unittest.main()
