"""Measures the server under a flood of slow tool calls, the way a hostile
or runaway client meets it:

  calls      dev_agents_status calls written back to back, each running one
             herdr that sleeps (tests/fakes/slow_herdr.c, built here)
  threads    most threads of the server (/proc/PID/status), sampled
  herdr      most herdr processes at once: children of the server, sampled,
             and exactly, from the start and end marks the fake leaves
  ping       seconds from writing a ping after half of the calls to its answer
  refused    calls answered at once because the waiting list was full
  total      seconds until every call was answered
  peak RSS   VmHWM of the server at the end

Usage: python3 server_flood_bench.py SERVER_BIN [calls] [herdr ms] [padding bytes] [query|id]
  e.g. 10000 20 0 (many small calls), 1500 300 60000 (large ones), or
  600 10000 64800 id (large ones whose bulk is the id, [i,0,0,...])
"""

import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from support.herdr import PANE, build_slow_herdr, most_at_once  # noqa: E402
from support.process import proc_status  # noqa: E402
from support.server import Server, flood  # noqa: E402


def main():
    server = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    sleep_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    padding = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    in_id = len(sys.argv) > 5 and sys.argv[5] == "id"
    work = tempfile.mkdtemp(prefix="flood_bench_")
    try:
        build_slow_herdr(work)
        log = os.path.join(work, "running.log")
        env = dict(PANE, PATH=work + ":/usr/bin:/bin", HOME=work,
                   SLOW_HERDR_LOG=log, SLOW_HERDR_MS=str(sleep_ms))
        if in_id:
            # The id [i,0,0,...]; replies are told apart by their first element.
            zeros = ",0" * (padding // 2)
            line = ('{"jsonrpc":"2.0","id":[%d' + zeros + '],"method":"tools/call",'
                    '"params":{"name":"dev_agents_status"}}\n')
        else:
            query = "x" * padding
            line = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"dev_agents_status",'
                    '"arguments":{"query":"' + query + '"}}}\n')
        with Server(env=env, program=server) as s:
            seen = flood(s, [line % i for i in range(calls)], sample_every=0.002, children=True,
                         key=(lambda id: id[0]) if in_id else None)
            peak = proc_status(s.proc.pid, "VmHWM")
            s.close()
        refused = sum("error" in msg for msg in seen.replies.values())
        print("calls %d (%d bytes each), herdr sleeps %d ms" % (calls, len(line % 0), sleep_ms))
        print("  threads   %d at most" % seen.most_threads)
        print("  herdr     %d at most (sampled children: %d)" % (most_at_once(log), seen.most_children))
        print("  ping      answered %.3f s after it was written" % seen.ping_took)
        print("  refused   %d" % refused)
        print("  total     %.1f s, every call answered once" % seen.took)
        print("  peak RSS  %d KiB" % peak)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
