"""Black-box tests of the guarded fetch on a network of its own.

The program runs in a network namespace whose interface holds documentation
addresses (192.0.2.1, 2001:db8::1), which the address check counts as
public; a development server there listens on all interfaces. A web server
and a name server that never answers live in a second namespace, joined to
the first by a veth pair. The program's hosts file and resolver settings are
its namespace's own (ip netns exec puts /etc/netns/NAME/* in place):

  own.test  -> 192.0.2.1 (the program's own interface)
  web.test  -> 192.0.2.2 (the web server)
  any other name: asked of 192.0.2.2:53, which reads and never answers

Nothing here leaves the two namespaces.
"""

import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from support import BIN
from support.netns import in_namespace, ip, netns_unavailable, never_answer
from support.process import wait_until
from support.server import Server

TAG = os.getpid() % 100000
CLIENT_NS, WEB_NS = "tvk-fc-%d" % TAG, "tvk-fw-%d" % TAG
CLIENT_IF, WEB_IF = "tvkfc-%d" % TAG, "tvkfw-%d" % TAG
OWN_V4, OWN_V6, WEB_V4 = "192.0.2.1", "2001:db8::1", "192.0.2.2"
DEV_PORT = 8081
# The fetch's time limit, and the error a fetch cut by it ends with.
FETCH_LIMIT = 12.0
DEADLINE = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
O_CLOEXEC = 0o2000000


class Web(BaseHTTPRequestHandler):
    """The web server: a page, redirects to the program's own address and to
    a name nobody answers for, and a request it holds without answering."""

    held = []            # the paths of requests being held
    release = threading.Event()

    def do_GET(self):
        if self.path == "/page":
            self.answer(200, b"<html><body><p>The quick brown fox.</p></body></html>")
        elif self.path == "/to-own":
            self.answer(302, b"", location="http://%s:%d/" % (OWN_V4, DEV_PORT))
        elif self.path == "/to-slow":
            self.answer(302, b"", location="http://slow.test/")
        elif self.path == "/hold":
            Web.held.append(self.path)
            Web.release.wait(60)
        else:
            self.answer(404, b"")

    def answer(self, code, body, location=None):
        self.send_response(code)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        if location:
            self.send_header("Location", location)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Network:
    """The two namespaces, their link, the servers and the program's
    resolver settings; made once for all the tests here."""

    def __init__(self):
        self.cleanups = []
        for ns in (CLIENT_NS, WEB_NS):
            ip("netns", "add", ns)
            self.cleanups.append(lambda ns=ns: subprocess.run(["ip", "netns", "del", ns],
                                                              capture_output=True))
            ip("-n", ns, "link", "set", "lo", "up")
        ip("link", "add", CLIENT_IF, "netns", CLIENT_NS, "type", "veth",
           "peer", "name", WEB_IF, "netns", WEB_NS)
        ip("-n", CLIENT_NS, "addr", "add", OWN_V4 + "/24", "dev", CLIENT_IF)
        ip("-n", CLIENT_NS, "addr", "add", OWN_V6 + "/64", "dev", CLIENT_IF, "nodad")
        ip("-n", WEB_NS, "addr", "add", WEB_V4 + "/24", "dev", WEB_IF)
        ip("-n", WEB_NS, "addr", "add", "2001:db8::2/64", "dev", WEB_IF, "nodad")
        for ns, link in ((CLIENT_NS, CLIENT_IF), (WEB_NS, WEB_IF)):
            ip("-n", ns, "link", "set", link, "up")

        self.etc = "/etc/netns/" + CLIENT_NS
        os.makedirs(self.etc)
        self.cleanups.append(lambda: shutil.rmtree(self.etc, ignore_errors=True))
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s own.test\n%s web.test\n" % (OWN_V4, WEB_V4))
        # The resolver's own time-outs go far past the fetch's limit.
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:30 attempts:3\n" % WEB_V4)

        self.web = in_namespace(WEB_NS, lambda: ThreadingHTTPServer((WEB_V4, 80), Web))
        self.web.daemon_threads = True
        self.serve(self.web.serve_forever)
        self.cleanups.append(self.web.shutdown)
        self.cleanups.append(Web.release.set)

        self.queries = 0
        self.dns = in_namespace(WEB_NS, lambda: self.bound(socket.AF_INET, socket.SOCK_DGRAM,
                                                           (WEB_V4, 53)))
        never_answer(self.dns, self.heard_query)

        # A development server on every interface of the program's namespace.
        self.dev_connections = 0
        self.dev = in_namespace(CLIENT_NS, self.dev_listener)
        self.serve(self.dev_server)

    @staticmethod
    def bound(family, kind, address):
        s = socket.socket(family, kind)
        s.bind(address)
        return s

    @staticmethod
    def dev_listener():
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("::", DEV_PORT))
        s.listen(16)
        return s

    def serve(self, loop):
        threading.Thread(target=loop, daemon=True).start()

    def heard_query(self):
        self.queries += 1

    def dev_server(self):
        while True:
            try:
                conn, _ = self.dev.accept()
            except OSError:
                return
            self.dev_connections += 1
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nthe admin secret")
            conn.close()

    def close(self):
        for s in (self.dns, self.dev):
            s.close()
        for cleanup in reversed(self.cleanups):
            cleanup()


NETWORK = None


def setUpModule():
    global NETWORK
    if not netns_unavailable():
        NETWORK = Network()


def tearDownModule():
    if NETWORK is not None:
        NETWORK.close()


def search_line(call_id, url, query="fox"):
    return json.dumps({"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                       "params": {"name": "web_search",
                                  "arguments": {"query": query, "url": url}}})


def error_of(line):
    """The message of a JSON-RPC error reply, or None for a result."""
    reply = json.loads(line)
    return reply["error"]["message"] if "error" in reply else None


def refusal(address, host):
    return 'refusing to fetch private or local address %s for host "%s"' % (address, host)


@unittest.skipIf(netns_unavailable(), netns_unavailable())
class FetchNetworkTestBase(unittest.TestCase):
    def serve(self):
        """The program's server, in the program's namespace."""
        server = Server(args=("netns", "exec", CLIENT_NS, BIN, "serve"), program="ip")
        self.addCleanup(server.stop)
        return server

    def replies(self, server, lines, timeout):
        """Sends `lines` at once and returns each reply with the seconds it
        took, keyed by id; a reply missing after `timeout` is left out."""
        sent = time.monotonic()
        server.send("".join(line + "\n" for line in lines))
        got = {}
        while len(got) < len(lines):
            try:
                line = server.line(max(0.1, sent + timeout - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            got[json.loads(line)["id"]] = (line, time.monotonic() - sent)
        return got


class OwnAddressTest(FetchNetworkTestBase):
    """A service of the machine itself is never fetched: not by its address,
    not by a name for it, not through a redirect, not at an address added
    while the program runs."""

    def test_the_machines_own_addresses_are_refused(self):
        server = self.serve()
        cases = [
            ("http://web.test/page", None),
            ("http://%s:%d/" % (OWN_V4, DEV_PORT), refusal(OWN_V4, OWN_V4)),
            ("http://own.test:%d/admin" % DEV_PORT, refusal(OWN_V4, "own.test")),
            ("http://[%s]:%d/" % (OWN_V6, DEV_PORT), refusal(OWN_V6, OWN_V6)),
            ("http://web.test/to-own",
             'Get "http://%s:%d/": %s' % (OWN_V4, DEV_PORT, refusal(OWN_V4, OWN_V4))),
        ]
        got = self.replies(server, [search_line(i, url) for i, (url, _) in enumerate(cases)], 20)
        for i, (url, want) in enumerate(cases):
            with self.subTest(url=url):
                self.assertIn(i, got)
                self.assertEqual(error_of(got[i][0]), want)
        text = json.loads(got[0][0])["result"]["content"][0]["text"]
        self.assertTrue(text.startswith('1 matches for "fox" on http://web.test/page:'), text)

        added = "192.0.2.77"
        ip("-n", CLIENT_NS, "addr", "add", added + "/32", "dev", CLIENT_IF)
        self.addCleanup(subprocess.run, ["ip", "-n", CLIENT_NS, "addr", "del", added + "/32",
                                         "dev", CLIENT_IF], capture_output=True)
        got = self.replies(server, [search_line(9, "http://%s:%d/" % (added, DEV_PORT))], 20)
        self.assertEqual(error_of(got[9][0]), refusal(added, added))
        self.assertEqual(NETWORK.dev_connections, 0)


class LookupDeadlineTest(FetchNetworkTestBase):
    """A name server that never answers holds no call past the fetch's
    limit, whether the name is the one asked for or a redirect's."""

    def test_a_silent_name_server(self):
        server = self.serve()
        queries = NETWORK.queries
        cases = [
            ("http://slow.test/", 'Get "http://slow.test/": ' + DEADLINE),
            ("http://web.test/to-slow", 'Get "http://slow.test/": ' + DEADLINE),
        ]
        got = self.replies(server, [search_line(i, url) for i, (url, _) in enumerate(cases)],
                           FETCH_LIMIT + 15)
        for i, (url, want) in enumerate(cases):
            with self.subTest(url=url):
                self.assertIn(i, got, "no reply within %.0f s" % (FETCH_LIMIT + 15))
                line, took = got[i]
                print("\n%s: the call ended after %.2f s" % (url, took), file=sys.stderr)
                self.assertEqual(error_of(line), want)
                self.assertGreater(took, FETCH_LIMIT - 0.5)
                self.assertLess(took, FETCH_LIMIT + 3)
        self.assertGreater(NETWORK.queries, queries)  # the lookups did go out


class CloseOnExecTest(FetchNetworkTestBase):
    """While fetches are in flight, every descriptor the program holds past
    the standard three is closed in any child it would start: the fetches'
    connections and the resolver's socket among them."""

    def test_descriptors_of_fetches_in_flight(self):
        server = self.serve()
        pid = server.proc.pid
        Web.held.clear()
        queries = NETWORK.queries
        server.send("".join(search_line(i, url) + "\n" for i, url in
                            enumerate(["http://web.test/hold"] * 3 + ["http://slow.test/"])))
        self.assertTrue(wait_until(lambda: len(Web.held) == 3 and NETWORK.queries > queries))
        sockets = 0
        for fd in os.listdir("/proc/%d/fd" % pid):
            if int(fd) <= 2:
                continue
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    flags = int(f.read().split("flags:")[1].split()[0], 8)
            except OSError:
                continue  # closed meanwhile
            with self.subTest(fd=fd, target=target):
                self.assertTrue(flags & O_CLOEXEC, "flags %o" % flags)
            sockets += target.startswith("socket:")
        self.assertGreaterEqual(sockets, 4)  # three connections and a lookup


if __name__ == "__main__":
    unittest.main()
