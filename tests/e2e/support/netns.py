"""Network namespaces for tests that need a network of their own: whether
this machine lets a test make them, and sockets opened inside one."""

import os
import shutil
import socket
import subprocess
import threading

# The endpoint fake moves its own thread the same way.
from xiaozhi_endpoint import enter_netns


def netns_unavailable():
    """Why namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root"
    if shutil.which("ip") is None:
        return "needs the ip command"
    probe = "tvk-probe-%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return "ip netns is not available"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def ip(*args):
    """Runs the ip command with `args`; fails when it does."""
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


def in_namespace(name, make):
    """Runs `make` on a thread that has entered the namespace `name`, so that
    the sockets it opens live there, and returns what it returned."""
    out = []

    def run():
        enter_netns(name)
        out.append(make())
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out[0]


def never_answer(sock, heard):
    """Reads the queries that reach the datagram socket `sock`, on a thread
    of its own, and calls `heard` for each until the socket is closed: a
    name server that never answers."""
    def read():
        while True:
            try:
                sock.recvfrom(4096)
            except OSError:
                return
            heard()
    threading.Thread(target=read, daemon=True).start()


class SilentResolver:
    """A network namespace with only its loopback interface, whose name
    server (127.0.0.1:53, inside it) reads every query and never answers.
    The namespace's own hosts file, nsswitch.conf and resolv.conf (which
    `ip netns exec` puts in place) send every name but localhost to that
    server, with time-outs far past any deadline of the program. Nothing
    leaves the namespace."""

    def __init__(self, name):
        self.name = name
        self.queries = 0
        self.cleanups = []
        ip("netns", "add", name)
        self.cleanups.append(lambda: subprocess.run(["ip", "netns", "del", name],
                                                    capture_output=True))
        ip("-n", name, "link", "set", "lo", "up")
        etc = "/etc/netns/" + name
        os.makedirs(etc)
        self.cleanups.append(lambda: shutil.rmtree(etc, ignore_errors=True))
        for file, text in (("hosts", "127.0.0.1 localhost\n"),
                           ("nsswitch.conf", "hosts: files dns\n"),
                           ("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n")):
            with open(os.path.join(etc, file), "w") as f:
                f.write(text)

        def bound():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 53))
            return s
        self.dns = in_namespace(name, bound)
        self.cleanups.append(self.dns.close)
        never_answer(self.dns, self._heard)

    def _heard(self):
        self.queries += 1

    def command(self, *args):
        """`args` run inside the namespace, with its resolver settings."""
        return ["ip", "netns", "exec", self.name] + list(args)

    def close(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
