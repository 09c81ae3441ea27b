"""Black-box tests of what `tovrik-mcp bridge` does with messages at the
limits of what it can pass on, against the loopback endpoint fake
(tests/fakes/xiaozhi_endpoint.py) with the real server as the child."""

import json
import unittest

from support import BIN
from support.bridge import BridgeTestBase

# The longest line the child reads, without its line feed.
CHILD_LINE = 65535
TOO_LONG = ('{"jsonrpc":"2.0","id":%d,"error":{"code":-32603,'
            '"message":"Failed to prepare bridge-safe request"}}\n')


def ping_call(id, length):
    """A tovrik_ping call whose copy re-encoded by the bridge is `length`
    bytes long: an argument the tool ignores is mostly "<", which the bridge
    writes as the six characters \\u003c. (The tool would repeat its name
    argument in its answer, and so make a line too long on the way back.)"""
    head = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":'
            '{"name":"tovrik_ping","arguments":{"padding":"' % id)
    tail = '"}}}'
    need = length - len(head) - len(tail)
    name = "<" * (need // 6) + "x" * (need % 6)
    return head + name + tail


class LimitTest(BridgeTestBase):

    def test_request_too_long_for_a_child_line_is_answered_by_the_bridge(self):
        b = self.start(child=None)
        conn = self.endpoint.accept()
        self.expect_connected(b, command=BIN, args="serve")

        # A line as long as the child reads gets through and is answered.
        conn.send(ping_call(1, CHILD_LINE))
        reply = json.loads(conn.recv())
        self.assertEqual(reply["id"], 1)
        self.assertIn("result", reply)

        # One byte more (here 11 KB that grow past 64 KiB) would stop the
        # child: the bridge answers instead, and the session goes on.
        message = ping_call(2, CHILD_LINE + 1)
        self.assertLess(len(message), 12 * 1024)
        conn.send(message)
        self.assertEqual(conn.recv(), TOO_LONG % 2)
        self.assertEqual(json.loads(self.request(conn, 3, "ping")), {"jsonrpc": "2.0", "id": 3, "result": {}})
        self.assertFalse([l for l in b.all if l.startswith("connection ended")])


if __name__ == "__main__":
    unittest.main()
