"""`tovrik-mcp serve` as a child, spoken to one JSON-RPC line at a time."""

import json
import subprocess
import threading
import time

from support import BIN
from support.process import Lines, children_of, isolated_env, proc_status


class Server:
    """The server as a child with pipes; a thread reads its replies, so a
    test can wait for a line with a deadline. As a context manager it kills
    the server at the end if it still runs."""

    def __init__(self, env=None, args=("serve",), program=BIN):
        """`env` defaults to isolated_env(); `args` follow the program's name."""
        self.proc = subprocess.Popen(
            [program] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=isolated_env() if env is None else env)
        self.lines = Lines(self.proc.stdout)

    def send(self, data):
        """Writes `data` (str or bytes) as it is."""
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send_call(self, id, params):
        """Writes a tools/call request with `params`."""
        msg = {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": params}
        self.send(json.dumps(msg) + "\n")

    def call(self, id, name, arguments=None, timeout=20):
        """Calls the tool `name` and returns the next reply line."""
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        self.send_call(id, params)
        return self.line(timeout)

    def line(self, timeout=20):
        """The next reply without its line feed; None at the end of output."""
        got = self.lines.next(timeout)
        if got is None:
            return None
        assert got.endswith(b"\n"), got
        return got[:-1].decode()

    def no_line(self, wait=0.3):
        """True when no reply comes within `wait` seconds."""
        return self.lines.none_within(wait)

    def close(self, timeout=10):
        """Closes standard input; returns the exit status and the replies
        (bytes, line feed and all) not yet read."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rc = self.proc.wait(timeout=timeout)
        self.lines.join(timeout)
        rest = self.lines.rest()
        self.proc.stderr.close()
        return rc, rest

    def stop(self):
        """Kills the server if it still runs and lets go of its pipes."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def tool_text(line):
    """The text of a tool result line and whether it is the error form."""
    result = json.loads(line)["result"]
    return result["content"][0]["text"], result.get("isError", False)


class Flood:
    """What flood() saw."""

    def __init__(self):
        self.replies = {}        # each call's reply, decoded, by its id
        self.ping_took = None    # seconds from writing the ping to its answer
        self.most_threads = 0    # the most threads the server had
        self.most_children = 0   # the most children it had at once
        self.took = None         # seconds until every reply was in


PING = '{"jsonrpc":"2.0","id":"ping","method":"ping"}'


def flood(server, lines, ping_at=None, after_ping=None, sample_every=0.01, children=False, key=None):
    """Writes the request `lines` to `server` on a thread, with a ping among
    them (after half of them, or before the line `ping_at`), and reads every
    reply; runs `after_ping` once the ping is answered. Meanwhile the
    server's threads (and with `children` its children, which costs a read
    a thread) are sampled every `sample_every` seconds. Fails if the ping's
    reply is not the plain one or a call is answered twice. `key` turns a
    call's id into what its reply is filed under (the id itself by default)."""
    seen = Flood()
    done = threading.Event()
    pid = server.proc.pid

    def sample():
        while not done.is_set():
            try:
                seen.most_threads = max(seen.most_threads, proc_status(pid, "Threads"))
                if children:
                    seen.most_children = max(seen.most_children, len(children_of(pid)))
            except OSError:
                pass  # the server has ended
            done.wait(sample_every)

    ping_sent = []

    def write():
        at = len(lines) // 2 if ping_at is None else ping_at
        server.send("".join(lines[:at]))
        ping_sent.append(time.monotonic())
        server.send(PING + "\n")
        server.send("".join(lines[at:]))

    sampler = threading.Thread(target=sample, daemon=True)
    writer = threading.Thread(target=write, daemon=True)
    sampler.start()
    start = time.monotonic()
    writer.start()
    for _ in range(len(lines) + 1):
        line = server.line(timeout=120)
        msg = json.loads(line)
        if msg.get("id") == "ping":
            seen.ping_took = time.monotonic() - ping_sent[0]
            if line != '{"jsonrpc":"2.0","id":"ping","result":{}}':
                raise AssertionError("the ping was answered with %s" % line)
            if after_ping:
                after_ping()
            continue
        id = key(msg["id"]) if key else msg["id"]
        if id in seen.replies:
            raise AssertionError("id %r answered twice" % id)
        seen.replies[id] = msg
    seen.took = time.monotonic() - start
    writer.join()
    done.set()
    sampler.join()
    return seen
