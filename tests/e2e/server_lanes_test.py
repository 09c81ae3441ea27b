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
from support.process import isolated_env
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


if __name__ == "__main__":
    unittest.main()
