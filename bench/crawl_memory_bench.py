"""Memory of web_search on a link-heavy page, measured on the server itself
(`serve`), for follow_links calls on a 2 MiB page of about 140,000 links
whose links lead to small pages:

  one call    how far one call raises the server's peak resident memory,
              less the 2 MiB page itself (target: at most 10 MB)
  32 at once  the server's peak resident memory with 32 such calls written
              at once (target: under 300 MB)
  after       the server's resident memory after the last answer, sampled
              up to two seconds (target: under 20 MB within one second)

The web server lives in a network namespace of its own at 203.0.113.1 (a
documentation address, which the fetch takes for public), joined by a veth
pair to a second namespace in which `serve` runs: nothing leaves the
machine, and the fetch guard is the program's own. Needs root and ip netns.

Usage: python3 crawl_memory_bench.py SERVER_BIN [SERVER_BIN ...]
  (several binaries, e.g. before and after a change, are measured in turn)
"""

import http.server
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from support.process import isolated_env, proc_status  # noqa: E402
from support.server import Server  # noqa: E402

WEB_ADDR, CLIENT_ADDR, PORT = "203.0.113.1", "203.0.113.2", 8080
PAGE_BYTES = 2 * 1024 * 1024
CALLS = 32


def big_page():
    """2 MiB of links, each to a path of its own: /aaa, /aab, ..."""
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    parts, size, i = [], 0, 0
    while size < PAGE_BYTES:
        path = letters[i // 3844 % 62] + letters[i // 62 % 62] + letters[i % 62]
        link = '<a href="/%s">' % path
        parts.append(link)
        size += len(link)
        i += 1
    return "".join(parts).encode()[:PAGE_BYTES], i


def serve_web():
    """The web server, run inside its namespace by the benchmark itself."""
    page, _ = big_page()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page if self.path == "/" else b"<p>a small page</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("0.0.0.0", PORT), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


class Namespaces:
    def __enter__(self):
        tag = os.getpid() % 100000
        self.web, self.client = "tvk-cmw-%d" % tag, "tvk-cmc-%d" % tag
        for ns in (self.web, self.client):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        web_if, client_if = "tvkcw%d" % tag, "tvkcc%d" % tag
        ip("link", "add", web_if, "netns", self.web, "type", "veth",
           "peer", "name", client_if, "netns", self.client)
        ip("-n", self.web, "addr", "add", WEB_ADDR + "/30", "dev", web_if)
        ip("-n", self.client, "addr", "add", CLIENT_ADDR + "/30", "dev", client_if)
        ip("-n", self.web, "link", "set", web_if, "up")
        ip("-n", self.client, "link", "set", client_if, "up")
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.web, sys.executable, os.path.abspath(__file__), "--serve"],
            stdout=subprocess.PIPE)
        if self.server.stdout.readline().strip() != b"ready":
            raise RuntimeError("the web server did not start")
        return self

    def __exit__(self, *exc):
        self.server.kill()
        self.server.wait()
        for ns in (self.web, self.client):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def call_line(i):
    args = {"query": "needle", "url": "http://%s:%d/" % (WEB_ADDR, PORT), "follow_links": True}
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": "web_search", "arguments": args}}) + "\n"


def kib(pid, field):
    return proc_status(pid, field)


def measure(ns, binary):
    with Server(program="ip", args=["netns", "exec", ns.client, binary, "serve"],
                env=isolated_env()) as s:
        pid = s.proc.pid
        s.send('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{}}\n')
        s.line()
        time.sleep(0.2)
        base = kib(pid, "VmRSS")

        s.send(call_line(1))
        answer = json.loads(s.line(60))
        text = answer.get("result", answer)
        one = kib(pid, "VmHWM") - base

        s.send("".join(call_line(100 + i) for i in range(CALLS)))
        for _ in range(CALLS):
            if s.line(600) is None:
                raise RuntimeError("the server ended early")
        done = time.monotonic()
        peak = kib(pid, "VmHWM")
        after = []
        for at in (0.1, 0.5, 1.0, 2.0):
            time.sleep(max(0, done + at - time.monotonic()))
            after.append((at, kib(pid, "VmRSS")))
        s.close()
    return text, base, one, peak, after


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve_web()
        return
    if os.geteuid() != 0:
        print("crawl_memory_bench: needs root (ip netns)")
        sys.exit(1)
    _, links = big_page()
    page_kib = PAGE_BYTES // 1024
    with Namespaces() as ns:
        for binary in sys.argv[1:]:
            text, base, one, peak, after = measure(ns, binary)
            print("%s" % binary)
            print("  answer      %s" % json.dumps(text)[:160])
            print("  page        %d KiB, %d links" % (page_kib, links))
            print("  idle        %6.1f MB resident" % (base / 1024))
            print("  one call    %6.1f MB over the page itself (peak %.1f MB above idle; target 10)"
                  % ((one - page_kib) / 1024, one / 1024))
            print("  %d at once  %6.1f MB peak resident (target under 300)" % (CALLS, peak / 1024))
            print("  after       " + ", ".join("%.1f s: %.1f MB" % (at, k / 1024) for at, k in after)
                  + " (target under 20 within 1 s)")


if __name__ == "__main__":
    main()
