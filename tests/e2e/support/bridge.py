"""`tovrik-mcp bridge` as a child, against the loopback endpoint that plays
XiaoZhi (tests/fakes/xiaozhi_endpoint.py), with the real server or the small
fake child (tests/fakes/mcp_child.py) behind it."""

import json
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest

from support import BIN, fake
from support.process import Lines, wait_until, write_script

import xiaozhi_endpoint

CHILD = fake("mcp_child.py")
# The token of the endpoint's URL; no log line may ever show it.
TOKEN = "secret-token"


class Bridge:
    """A running bridge whose diagnostic lines are read as they come."""

    def __init__(self, args, env=None, command=None, job=False):
        """`command` replaces the program and its "bridge" word; with `job`
        the bridge leads a process group of its own, as a shell's job does."""
        self.proc = subprocess.Popen((command or [BIN, "bridge"]) + args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                     process_group=0 if job else None)
        self.lines = Lines(self.proc.stderr, text=True)

    @property
    def all(self):
        """Every line the bridge has written so far."""
        return self.lines.all

    def line(self, timeout=15):
        got = self.lines.next(timeout)
        if got is None:
            raise AssertionError("bridge ended; it wrote: %r" % self.all)
        return got

    def expect(self, *want, timeout=15):
        for w in want:
            self.line_matching(w, timeout)

    def line_matching(self, want, timeout=15):
        """The next line not from the child's stderr relay, which must be `want`."""
        while True:
            got = self.line(timeout)
            if not got.startswith("mcp stderr: "):
                if got != want:
                    raise AssertionError("got %r, want %r; all: %r" % (got, want, self.all))
                return got

    def wait_for_line(self, want, timeout=10):
        """Waits until the bridge has written the line `want`, whatever else
        it writes before or around it."""
        if not wait_until(lambda: want in self.all, timeout):
            raise AssertionError("no line %r in %r" % (want, self.all))

    def wait(self, timeout=15):
        rc = self.proc.wait(timeout)
        self.lines.join(timeout)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.lines.join(10)


def noisy_child(directory, stderr_bytes):
    """A child command that writes `stderr_bytes` to its standard error, then
    becomes the fake child."""
    return write_script(os.path.join(directory, "noisy-child"),
                        "#!/usr/bin/python3\n"
                        "import os, sys\n"
                        "sys.stderr.buffer.write(%r)\n"
                        "sys.stderr.flush()\n"
                        "os.execv(%r, [%r])\n" % (stderr_bytes, CHILD, CHILD))


class BridgeTestBase(unittest.TestCase):
    """A loopback endpoint, a scratch directory for the fake child's records,
    and the bridges a test starts, stopped at its end with a check that none
    of them logged the token."""

    def setUp(self):
        self.endpoint = xiaozhi_endpoint.Endpoint()
        self.addCleanup(self.endpoint.stop)
        self.dir = tempfile.mkdtemp(prefix="bridge-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, FAKE_CHILD_DIR=self.dir)
        self.bridges = []

    def tearDown(self):
        for b in self.bridges:
            b.stop()
            self.assertNotIn(TOKEN, "\n".join(b.all))

    def start(self, *extra, child=CHILD, url=None, command=None, job=False):
        """Starts a bridge dialling the endpoint (or `url`), with `child` as
        its MCP server (None: the program's own) and `extra` arguments after
        those; `command` replaces the program and its "bridge" word; `job`
        puts it in a process group of its own."""
        args = ["--ws", self.endpoint.url(TOKEN) if url is None else url]
        if child is not None:
            args += ["--mcp-command", child, "--mcp-args", ""]
        b = Bridge(args + list(extra), env=self.env, command=command, job=job)
        self.bridges.append(b)
        return b

    def child_pids(self):
        """The pids of the fake children started so far."""
        try:
            with open(os.path.join(self.dir, "pids")) as f:
                return [int(x) for x in f.read().split()]
        except FileNotFoundError:
            return []

    def wait_pids(self, n, timeout=10):
        """The pids of the children started so far, once there are `n`."""
        wait_until(lambda: len(self.child_pids()) >= n, timeout)
        return self.child_pids()

    def child_signals(self):
        """The interrupt signals the fake children caught, by name."""
        try:
            with open(os.path.join(self.dir, "signals")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def child_input(self):
        """What the fake children have read, all together."""
        try:
            with open(os.path.join(self.dir, "input"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def dialled_again(self, b, id):
        """Accepts the bridge's next dial and checks that a ping with `id`
        goes through the new session to the fake child and back."""
        conn = self.endpoint.accept()
        self.expect_connected(b)
        self.assertEqual(self.request(conn, id, "ping"),
                         '{"id":%d,"jsonrpc":"2.0","result":{"echo":"ping"}}' % id)

    def wait_for_child_input(self, want, timeout=10):
        wait_until(lambda: self.child_input() == want, timeout)
        self.assertEqual(self.child_input(), want)

    def expect_connected(self, b, command=CHILD, args=""):
        b.expect("connected to XiaoZhi MCP endpoint",
                 "started local MCP server: %s %s" % (command, args),
                 "bridge policy: allowed tools=tovrik_ping,dev_agents_status allow_agent_messages=false")

    def request(self, conn, id, method, params=None):
        """Sends a request through `conn` and returns the next message back."""
        msg = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            msg["params"] = params
        conn.send(json.dumps(msg))
        return conn.recv()


class TLSBridgeTestBase(BridgeTestBase):
    """A wss endpoint too, whose certificate (for localhost) comes from a
    test authority; `trusting` is the bridge environment whose SSL_CERT_FILE
    names that authority."""

    def setUp(self):
        super().setUp()
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=d)
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=tovrik test authority",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign")
        openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        with open(os.path.join(d, "ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        self.tls_endpoint = xiaozhi_endpoint.Endpoint(tls=tls)
        self.addCleanup(self.tls_endpoint.stop)
        self.trusting = dict(self.env, SSL_CERT_FILE=os.path.join(d, "ca.pem"))

    def start_tls(self):
        """A bridge that trusts the test authority, dialling the wss endpoint
        by the name in its certificate; returns it and its connection once
        it is connected."""
        self.env = self.trusting
        b = self.start(url=self.tls_endpoint.url(TOKEN, host="localhost"))
        conn = self.tls_endpoint.accept()
        self.expect_connected(b)
        return b, conn
