"""Black-box tests of what `tovrik-mcp bridge` does with messages at the
limits of what it can pass on, against the loopback endpoint fake
(tests/fakes/xiaozhi_endpoint.py) with the real server as the child."""

import json
import unittest

from support import BIN
from support.bridge import BridgeTestBase
from support.herdr import Workspace, agent, envelope, status_reply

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


class LargeAnswerTest(BridgeTestBase):
    """The agent status of many agents is one line of the child's output
    past 64 KiB: it reaches the endpoint, and the session goes on."""

    def test_status_of_127_agents(self):
        ws = Workspace()
        self.addCleanup(ws.close)
        agents = [agent("w1:p1", "t1", "me", "/srv/me")]
        for i in range(2, 128):
            agents.append(agent("w1:p%d" % i, "t%d" % i, "<" * 60 + "%03d" % i, "/srv/a"))
        ws.set(**{
            "status --json": status_reply(),
            "agent list": envelope("agent_list", agents=agents),
            "pane current --current": envelope(
                "pane_current", pane={"pane_id": "w1:p1", "terminal_id": "t1"}),
        })
        self.env = dict(self.env, **ws.env())
        b = self.start(child=None)
        conn = self.endpoint.accept()
        self.expect_connected(b, command=BIN, args="serve")

        # Slow under a sanitizer.
        conn.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                              "params": {"name": "dev_agents_status"}}))
        answer = conn.recv(timeout=60)
        self.assertGreater(len(answer), 64 * 1024, answer[:300])
        reply = json.loads(answer)
        self.assertEqual(reply["id"], 1)
        status = json.loads(reply["result"]["content"][0]["text"])
        self.assertEqual(len(status["agents"]), 127)
        self.assertEqual(json.loads(self.request(conn, 2, "ping")), {"jsonrpc": "2.0", "id": 2, "result": {}})
        self.assertFalse([l for l in b.all if l.startswith("connection ended")], b.all)


if __name__ == "__main__":
    unittest.main()
