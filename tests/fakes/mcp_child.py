#!/usr/bin/python3
"""A small stand-in for the child MCP server of the bridge.

Each line read on standard input is appended to $FAKE_CHILD_DIR/input and
answered by its method:
  tools/list  the four tools of the real server
  exit        exit at once with status 3
  stderr      a 200 KiB line on standard error, then {"id":..,"result":"ok"}
  raw         the params' "lines" written as they are (no line end added)
  other       {"jsonrpc":"2.0","id":ID,"result":{"echo":METHOD}}
Notifications get no answer. The child's pid goes to $FAKE_CHILD_DIR/pids.
SIGINT, as a terminal's Ctrl-C sends it, is noted in $FAKE_CHILD_DIR/signals
and ends the child at once, as it ends a real server.
"""

import json
import os
import signal
import sys

state = os.environ["FAKE_CHILD_DIR"]


def interrupted(signum, frame):
    with open(os.path.join(state, "signals"), "a") as f:
        f.write("SIGINT\n")
    os._exit(130)


signal.signal(signal.SIGINT, interrupted)
with open(os.path.join(state, "pids"), "a") as f:
    f.write("%d\n" % os.getpid())

out = sys.stdout.buffer
for raw in sys.stdin.buffer:
    with open(os.path.join(state, "input"), "ab") as f:
        f.write(raw)
    msg = json.loads(raw)
    method = msg.get("method")
    if method == "exit":
        os._exit(3)
    if method == "stderr":
        sys.stderr.write("x" * (200 * 1024) + "\nafter the long line\n")
        sys.stderr.flush()
    if method == "raw":
        out.write(msg["params"]["lines"].encode())
        out.flush()
        continue
    if "id" not in msg:
        continue
    if method == "tools/list":
        result = {"tools": [{"name": n} for n in
                            ("tovrik_ping", "web_search", "dev_agents_status", "dev_agent_message")]}
    elif method == "stderr":
        result = "ok"
    else:
        result = {"echo": method}
    out.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result},
                         separators=(",", ":")).encode() + b"\n")
    out.flush()
