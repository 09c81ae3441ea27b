"""Measures how long a dev_agents_status call waits behind a flood of
crawls: 32 web_search calls of a site that never answers (in a network
namespace of its own), then the status call, timed from its writing to its
answer. Needs root.

Usage: python3 server_lanes_bench.py SERVER_BIN [crawls]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from server_lanes_test import status_latency  # noqa: E402
from support.site import unavailable  # noqa: E402


def main():
    why = unavailable()
    if why:
        sys.exit("cannot run: " + why)
    crawls = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    took = status_latency(os.path.abspath(sys.argv[1]), crawls)
    print("status behind %d crawls: answered %.3f s after it was written" % (crawls, took))


if __name__ == "__main__":
    main()
