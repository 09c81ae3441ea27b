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

Usage: python3 server_flood_bench.py SERVER_BIN [calls] [herdr ms] [padding bytes]
  e.g. 10000 20 0 (many small calls) or 1500 300 60000 (large ones)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "tests", "fakes", "slow_herdr.c")


def build_fake(directory):
    cc = shutil.which("cc") or shutil.which("gcc")
    out = os.path.join(directory, "herdr")
    if subprocess.run([cc, "-O2", "-static", "-o", out, FAKE], stderr=subprocess.DEVNULL).returncode:
        subprocess.run([cc, "-O2", "-o", out, FAKE], check=True)


def children(pid):
    n = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                n += len(f.read().split())
        except OSError:
            pass
    return n


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def main():
    server = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    sleep_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    padding = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    work = tempfile.mkdtemp(prefix="flood_bench_")
    try:
        build_fake(work)
        log = os.path.join(work, "running.log")
        env = {"PATH": work + ":/usr/bin:/bin", "HOME": work, "HERDR_ENV": "1",
               "HERDR_SESSION": "s1", "HERDR_PANE_ID": "w1:p1",
               "SLOW_HERDR_LOG": log, "SLOW_HERDR_MS": str(sleep_ms)}
        proc = subprocess.Popen([server, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        most = {"threads": 0, "children": 0}
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    most["threads"] = max(most["threads"], status_field(proc.pid, "Threads"))
                    most["children"] = max(most["children"], children(proc.pid))
                except OSError:
                    pass
                time.sleep(0.002)

        query = "x" * padding
        line = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"dev_agents_status",'
                '"arguments":{"query":"' + query + '"}}}\n')
        stamps = {}

        def write():
            half = calls // 2
            proc.stdin.write("".join(line % i for i in range(half)).encode())
            proc.stdin.flush()
            stamps["ping"] = time.monotonic()
            proc.stdin.write(b'{"jsonrpc":"2.0","id":"ping","method":"ping"}\n')
            proc.stdin.flush()
            proc.stdin.write("".join(line % i for i in range(half, calls)).encode())
            proc.stdin.flush()

        threading.Thread(target=sample, daemon=True).start()
        start = time.monotonic()
        threading.Thread(target=write, daemon=True).start()
        seen, refused = set(), 0
        for _ in range(calls + 1):
            msg = json.loads(proc.stdout.readline())
            if msg["id"] == "ping":
                stamps["pong"] = time.monotonic()
                continue
            if msg["id"] in seen:
                raise SystemExit("id %r answered twice" % msg["id"])
            seen.add(msg["id"])
            refused += "error" in msg
        total = time.monotonic() - start
        done.set()
        peak = status_field(proc.pid, "VmHWM")
        proc.stdin.close()
        proc.wait()
        running = exact = 0
        with open(log) as f:
            for mark in f.read().split():
                running += 1 if mark == "+" else -1
                exact = max(exact, running)
        print("calls %d (%d bytes each), herdr sleeps %d ms" % (calls, len(line % 0), sleep_ms))
        print("  threads   %d at most" % most["threads"])
        print("  herdr     %d at most (sampled children: %d)" % (exact, most["children"]))
        print("  ping      answered %.3f s after it was written" % (stamps["pong"] - stamps["ping"]))
        print("  refused   %d" % refused)
        print("  total     %.1f s, every call answered once" % total)
        print("  peak RSS  %d KiB" % peak)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
