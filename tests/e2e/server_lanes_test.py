"""A flood of crawls does not keep the agent tools waiting.

32 web_search calls crawl a site that never answers (each holds its call
thread until the fetch gives up, 12 seconds on); a dev_agents_status call
made after them must still find a thread at once. The site lives in a
network namespace of its own (support/site.py).
"""

import json
import sys
import time
import unittest

from support import BIN
from support.process import isolated_env, wait_until
from support.server import Server
from support.site import SilentSite, unavailable


def status_latency(program=BIN, crawls=32):
    """Seconds from writing a status call, after `crawls` crawls of the
    silent site, to its answer."""
    site = SilentSite()
    try:
        server = Server(program="ip", args=site.command([program, "serve"])[1:], env=isolated_env())
        with server as s:
            for i in range(crawls):
                s.send_call(i, {"name": "web_search", "arguments": {
                    "query": "x", "url": site.url(), "follow_links": True}})
            time.sleep(1)  # every crawl is reading by now, or waiting its turn
            start = time.monotonic()
            s.send_call("status", {"name": "dev_agents_status", "arguments": {}})
            while True:
                line = s.line(timeout=60)
                if line is None:
                    raise AssertionError("the server ended")
                if json.loads(line).get("id") == "status":
                    return time.monotonic() - start
    finally:
        site.close()


@unittest.skipIf(unavailable(), unavailable())
class LaneTest(unittest.TestCase):
    def test_status_is_answered_during_a_crawl_flood(self):
        took = status_latency()
        print("status answered %.3f s after it was written" % took, file=sys.stderr)
        # Behind the crawls it would wait for the first of them to give up,
        # 12 seconds on; a generous bound for a loaded machine.
        self.assertLess(took, 6)

    def test_cancelled_crawls_stop_and_free_their_lane(self):
        # Sixteen crawls fill the search lane and a seventeenth waits. The
        # client gives up on the sixteen: they stop at once, are never
        # answered, and the one that waited starts (the site sees it call).
        lane = 16
        site = SilentSite()
        try:
            with Server(program="ip", args=site.command([BIN, "serve"])[1:], env=isolated_env()) as s:
                for i in range(lane + 1):
                    s.send_call(i, {"name": "web_search", "arguments": {"query": "x", "url": site.url()}})
                self.assertTrue(wait_until(lambda: site.accepted == lane))
                time.sleep(0.5)
                self.assertEqual(site.accepted, lane)  # the last one waits its turn
                start = time.monotonic()
                for i in range(lane):
                    s.send('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":%d}}\n' % i)
                self.assertTrue(wait_until(lambda: site.accepted == lane + 1, timeout=30))
                took = time.monotonic() - start
                print("the waiting crawl started %.3f s after the cancellations" % took, file=sys.stderr)
                self.assertLess(took, 6)  # a crawl that ran on would hold its thread 12 s
                s.send('{"jsonrpc":"2.0","id":"p","method":"ping"}\n')
                self.assertEqual(s.line(), '{"jsonrpc":"2.0","id":"p","result":{}}')
                self.assertTrue(s.no_line(wait=1))
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()
