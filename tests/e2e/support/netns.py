"""Network namespaces for tests that need a network of their own: whether
this machine lets a test make them, and sockets opened inside one."""

import os
import shutil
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
