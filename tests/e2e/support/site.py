"""A web site that never answers, at a public-looking address: the server
runs in a network namespace of its own, joined by a veth pair to another
that holds the site. Nothing leaves the two namespaces."""

import os
import subprocess
import sys
import threading

from support.netns import netns_unavailable

# Documentation addresses: public to the fetch guard, routed nowhere else.
SITE_ADDRESS = "203.0.113.1"
CLIENT_ADDRESS = "203.0.113.2"

# Accepts every connection and holds it without a word, until killed;
# prints a line for each connection it accepts.
_SILENT_SITE = """
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 80))
s.listen(512)
print("ready", flush=True)
held = []
while True:
    held.append(s.accept()[0])
    print("accepted", flush=True)
"""


def unavailable():
    """Why namespaces cannot be made here, or None."""
    return netns_unavailable()


class SilentSite:
    """The two namespaces and the site in one of them; `command(args)` is
    the argument list that runs a program in the other."""

    def __init__(self):
        tag = os.getpid() % 100000
        self.client_ns, self.site_ns = "tvk-cli-%d" % tag, "tvk-site-%d" % tag
        self.proc = None
        try:
            for ns in (self.client_ns, self.site_ns):
                self._ip("netns", "add", ns)
                self._ip("-n", ns, "link", "set", "lo", "up")
            cif, sif = "tvkc-%d" % tag, "tvks-%d" % tag
            self._ip("link", "add", cif, "netns", self.client_ns, "type", "veth",
                     "peer", "name", sif, "netns", self.site_ns)
            self._ip("-n", self.client_ns, "addr", "add", CLIENT_ADDRESS + "/24", "dev", cif)
            self._ip("-n", self.site_ns, "addr", "add", SITE_ADDRESS + "/24", "dev", sif)
            self._ip("-n", self.client_ns, "link", "set", cif, "up")
            self._ip("-n", self.site_ns, "link", "set", sif, "up")
            self.proc = subprocess.Popen(["ip", "netns", "exec", self.site_ns, sys.executable,
                                          "-c", _SILENT_SITE], stdout=subprocess.PIPE)
            if self.proc.stdout.readline() != b"ready\n":
                raise RuntimeError("the silent site did not start")
            self.accepted = 0  # connections so far
            threading.Thread(target=self._count, daemon=True).start()
        except Exception:
            self.close()
            raise

    def _count(self):
        for _ in iter(self.proc.stdout.readline, b""):
            self.accepted += 1

    @staticmethod
    def _ip(*args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True)

    def url(self):
        return "http://%s/" % SITE_ADDRESS

    def command(self, args):
        return ["ip", "netns", "exec", self.client_ns] + list(args)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for ns in (self.client_ns, self.site_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
