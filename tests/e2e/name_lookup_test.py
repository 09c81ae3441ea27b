"""Black-box tests of name lookups whose name server never answers.

The program runs in a network namespace of its own (support.netns
SilentResolver) where every name but localhost is asked of a server that
reads and never answers, with resolver time-outs of 30 s and three
attempts. getaddrinfo cannot be interrupted, so these check that a lookup
given up on holds nothing beyond the program's bound, and that the bridge's
dial and its shutdown do not wait for one.
"""

import json
import os
import signal
import sys
import time
import unittest

from support import BIN
from support.bridge import BridgeTestBase, TOKEN
from support.netns import SilentResolver, netns_unavailable
from support.process import open_descriptors, wait_until
from support.server import Server

# The bound on lookups in flight (base/host_lookup.h) and on tool calls
# running at once.
MAX_LOOKUPS = 16
MAX_CALLS = 16
FETCH_LIMIT = 12.0
DIAL_LIMIT = 15.0

RESOLVER = None


def setUpModule():
    global RESOLVER
    if not netns_unavailable():
        RESOLVER = SilentResolver("tvk-nl-%d" % (os.getpid() % 100000))


def tearDownModule():
    if RESOLVER is not None:
        RESOLVER.close()


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


@unittest.skipIf(netns_unavailable(), netns_unavailable())
class CancelledFetchLookupsTest(unittest.TestCase):
    """Fetches cancelled while their lookups hang leave at most the bound of
    lookup threads and their sockets behind, however many there were; a
    call that comes while the bound is full still ends at its own limit."""

    def test_cancelled_lookups_stay_within_the_bound(self):
        program, *args = RESOLVER.command(BIN, "serve")
        server = Server(args=args, program=program)
        self.addCleanup(server.stop)
        # The server runs under `ip netns exec`, which execs it.
        self.assertIsNotNone(server.call(0, "tovrik_ping"))
        pid = server.proc.pid
        threads, descriptors = threads_of(pid), len(open_descriptors(pid))
        queries = RESOLVER.queries

        calls = 400
        for i in range(1, calls + 1):
            url = "http://host-%d.silent.test/" % i
            server.send(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                    "params": {"name": "web_search",
                                               "arguments": {"query": "x", "url": url}}}) + "\n" +
                        '{"jsonrpc":"2.0","method":"notifications/cancelled",'
                        '"params":{"requestId":%d}}\n' % i)
            if i % 50 == 0:
                time.sleep(0.1)
        time.sleep(1)
        grown_threads = threads_of(pid) - threads
        grown_descriptors = len(open_descriptors(pid)) - descriptors
        print("\nafter %d cancelled lookups: %d more threads, %d more descriptors, %d queries"
              % (calls, grown_threads, grown_descriptors, RESOLVER.queries - queries),
              file=sys.stderr)
        self.assertGreater(RESOLVER.queries, queries)  # the lookups did go out
        # Each lookup thread holds one resolver socket at a time; the call
        # threads may stay, idle, for the calls to come, and a sanitizer's
        # runtime may start a thread of its own.
        self.assertLessEqual(grown_threads, MAX_LOOKUPS + MAX_CALLS + 2)
        self.assertLessEqual(grown_descriptors, MAX_LOOKUPS)

        # Every lookup thread is held by a lookup the resolver has not given
        # up yet: this call's lookup waits in line and ends with the fetch.
        started = time.monotonic()
        url = "http://late.silent.test/"
        reply = json.loads(server.call(calls + 1, "web_search", {"query": "x", "url": url},
                                       timeout=FETCH_LIMIT + 10))
        took = time.monotonic() - started
        self.assertEqual(reply["error"]["message"],
                         'Get "%s": context deadline exceeded (Client.Timeout exceeded while '
                         'awaiting headers)' % url)
        self.assertGreater(took, FETCH_LIMIT - 0.5)
        self.assertLess(took, FETCH_LIMIT + 3)


@unittest.skipIf(netns_unavailable(), netns_unavailable())
class BridgeLookupTest(BridgeTestBase):
    """The bridge's dial by host name gives up its lookup at the dial's
    limit, and a signal ends the bridge while a lookup hangs."""

    def start_dialling(self):
        return self.start(url="ws://xiaozhi.silent.test/mcp/?token=" + TOKEN,
                          command=RESOLVER.command(BIN, "bridge"))

    def test_the_dial_gives_up_its_lookup_at_its_limit(self):
        queries = RESOLVER.queries
        started = time.monotonic()
        b = self.start_dialling()
        b.wait_for_line("connection ended: websocket dial failed: dial tcp "
                        "xiaozhi.silent.test:80: i/o timeout", timeout=DIAL_LIMIT + 10)
        took = time.monotonic() - started
        print("\nthe dial failed after %.2f s" % took, file=sys.stderr)
        self.assertGreater(took, DIAL_LIMIT - 0.5)
        self.assertLess(took, DIAL_LIMIT + 5)  # the start of the bridge and its child count too
        self.assertGreater(RESOLVER.queries, queries)
        b.wait_for_line("reconnecting in 1s (attempt 1)")

    def test_a_signal_does_not_wait_for_the_lookup(self):
        queries = RESOLVER.queries
        b = self.start_dialling()
        self.assertTrue(wait_until(lambda: RESOLVER.queries > queries, 5))
        signalled = time.monotonic()
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(timeout=10), 0)
        took = time.monotonic() - signalled
        print("\nthe bridge ended %.2f s after SIGTERM" % took, file=sys.stderr)
        self.assertLess(took, 2)
        self.assertEqual(b.all, [])


if __name__ == "__main__":
    unittest.main()
