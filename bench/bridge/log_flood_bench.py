"""Measures what an endpoint can make the bridge write to its log: the
bridge's standard error in bytes per byte the endpoint sent, with --audit and
with --debug, while a loopback endpoint sends, for a fixed time and to every
session the bridge dials:

  burst   one-byte text frames that are not JSON, as fast as the bridge
          takes them (each one answered by the policy)
  paced   the same frames, 1000 a second
  honest  refused tool calls (web_search, 109 bytes), 200 a second

"taken" counts the bytes of the messages the bridge read (those it answered,
and the one per session that ended it): a burst leaves much of what was sent
in the sockets' buffers. Each run uses the bridge's defaults (reconnection on, 1s, 2s ... between
sessions) with the small fake child of the tests behind it.

Usage: python3 log_flood_bench.py TOVRIK_BIN [seconds]
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from support import fake  # noqa: E402
from xiaozhi_endpoint import TEXT, RawEndpoint, frame  # noqa: E402

REFUSED = (b'{"jsonrpc":"2.0","id":3,"method":"tools/call","params":'
           b'{"name":"web_search","arguments":{"query":"weather"}}}')
SHAPES = {
    "burst": (frame(TEXT, b"x"), None),
    "paced": (frame(TEXT, b"x"), 1000),
    "honest": (frame(TEXT, REFUSED), 200),
}


def serve(endpoint, one, rate, until, sent, answered):
    """Accepts every dial until `until` and sends `one` frame after another
    to each connection (at `rate` a second, or as fast as it goes), reading
    the bridge's answers on the side. Adds the bytes sent to sent[0] and the
    answers read to answered[0]."""
    while time.monotonic() < until:
        try:
            conn = endpoint.accept(timeout=max(0.1, until - time.monotonic()))
        except OSError:
            return
        sock = conn.sock

        def drain():
            # Counts the bridge's text frames: one answer per message taken.
            data = b""
            try:
                while True:
                    chunk = sock.recv(1 << 16)
                    if not chunk:
                        return
                    data += chunk
                    at = 0
                    while len(data) - at >= 2:
                        n = data[at + 1] & 0x7F
                        head = 2
                        if n == 126:
                            head = 4
                        elif n == 127:
                            head = 10
                        if len(data) - at < head:
                            break
                        if n == 126:
                            n = int.from_bytes(data[at + 2:at + 4], "big")
                        elif n == 127:
                            n = int.from_bytes(data[at + 2:at + 10], "big")
                        size = head + (4 if data[at + 1] & 0x80 else 0) + n
                        if len(data) - at < size:
                            break
                        if data[at] & 0x0F == TEXT:
                            answered[0] += 1
                        at += size
                    data = data[at:]
            except OSError:
                pass
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        batch = one * (1 if rate else 4096)
        started = time.monotonic()
        count = 0
        try:
            while time.monotonic() < until:
                if rate:
                    wait = started + count / rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                sock.sendall(batch)
                sent[0] += len(batch)
                count += 1
        except OSError:
            pass  # the bridge ended the session
        conn.close()


def measure(bridge, flag, shape, seconds):
    one, rate = SHAPES[shape]
    endpoint = RawEndpoint()
    state = tempfile.mkdtemp(prefix="log_flood_")
    log = tempfile.TemporaryFile()
    env = dict(os.environ, FAKE_CHILD_DIR=state)
    proc = subprocess.Popen([bridge, "bridge", "--ws", endpoint.url(), flag,
                             "--mcp-command", fake("mcp_child.py"), "--mcp-args", ""],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                            env=env)
    sent, answered = [0], [0]
    until = time.monotonic() + seconds
    serve(endpoint, one, rate, until, sent, answered)
    proc.terminate()
    proc.wait(10)
    endpoint.stop()
    logged = log.seek(0, os.SEEK_END)
    log.seek(0)
    sessions = log.read().count(b"connected to XiaoZhi MCP endpoint")
    # What the bridge read: the frames it answered (and at most one more
    # per session, which ended it).
    taken = (answered[0] + sessions) * len(one)
    return sent[0], taken, logged, sessions


def main():
    bridge = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    print("%-8s %-7s %11s %11s %11s %9s %9s %10s %8s" % (
        "flag", "shape", "sent B", "taken B", "log B", "log/sent", "log/taken", "log B/s",
        "sessions"))
    for flag in ("--audit", "--debug"):
        for shape in SHAPES:
            sent, taken, logged, sessions = measure(bridge, flag, shape, seconds)
            print("%-8s %-7s %11d %11d %11d %9.2f %9.2f %10.0f %8d"
                  % (flag, shape, sent, taken, logged, logged / max(sent, 1),
                     logged / max(taken, 1), logged / seconds, sessions), flush=True)


if __name__ == "__main__":
    main()
