"""Running the program and watching processes from outside."""

import fcntl
import os
import queue
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from support import BIN


def isolated_env(**extra):
    """An environment in which nothing reaches a real keyring or Herdr."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": tempfile.gettempdir(),
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/tovrik-test-bus",
    }
    env.update(extra)
    return env


def run(args, env=None, stdin=None, cwd=None, timeout=30):
    """Runs the program with `args` to its end and returns the completed
    process with its output as bytes. `stdin` is bytes to read, an open file
    or descriptor, or None for the null device; `env` defaults to
    isolated_env()."""
    kw = {"input": stdin} if isinstance(stdin, bytes) else {
        "stdin": subprocess.DEVNULL if stdin is None else stdin}
    return subprocess.run([BIN] + list(args), capture_output=True, timeout=timeout, cwd=cwd,
                          env=isolated_env() if env is None else env, **kw)


def write_script(path, text):
    """Writes an executable script to `path` and returns the path."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class StalledStart:
    """Makes every start of the program at `path` stall, as one on a network
    mount that does not answer: the file (a copy of `source` when given) is
    put under a write lease that this process holds, and every open of it, an
    exec's included, waits until the lease is given up (release(), or the
    kernel breaks it after 45 s). Looking the file up (stat, access) still
    answers. `stalled` is False where the file system grants no lease."""

    def __init__(self, path, source=None):
        if source is not None:
            if os.path.lexists(path):
                os.unlink(path)
            shutil.copyfile(source, path)
            os.chmod(path, 0o755)
        # The lease holder is told of each open by SIGIO.
        signal.signal(signal.SIGIO, signal.SIG_IGN)
        self.fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
            self.stalled = True
        except OSError:
            self.stalled = False

    def release(self):
        if self.fd is None:
            return
        if self.stalled:
            fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        os.close(self.fd)
        self.fd = None


def wait_until(done, timeout=10, every=0.02):
    """Polls `done()` until it is true; False if it was not by `timeout`."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(every)
    return True


def alive(pid):
    """True while `pid` exists (a zombie counts as existing)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def children_of(pid):
    """The pids of the children of `pid`, whichever of its threads started them."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(x) for x in f.read().split()]
        except OSError:
            pass  # the thread has ended
    return found


def proc_state(pid):
    """The state letter of `pid` ("R", "S", "Z" for a zombie, ...); None once
    it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def proc_status(pid, name):
    """A number from /proc/PID/status ("Threads", "VmHWM" in KiB, ...); 0
    when the field is not there."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def open_descriptors(pid):
    """The descriptors `pid` has open, in order."""
    return sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % pid))


def leave_free_descriptors(pid, n):
    """Lowers the descriptor limit of the running process `pid` so that it
    can open `n` more and no more (the limit is one past the n-th lowest free
    number). Returns the limits it had, for resource.prlimit to restore."""
    used = set(open_descriptors(pid))
    free = [fd for fd in range(len(used) + n) if fd not in used][:n]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return resource.prlimit(pid, resource.RLIMIT_NOFILE, (free[-1] + 1, hard))


class Lines:
    """The lines of a stream, read on a thread of their own so that a test
    can wait for the next one with a deadline. With `text` a line is decoded
    (bytes that are not UTF-8 replaced) and loses its line feed; otherwise it
    stays the bytes read. `all` holds every line read so far, in order. The
    stream is closed at its end."""

    def __init__(self, stream, text=False):
        self.all = []
        self._queue = queue.Queue()
        self._text = text
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n") if self._text else raw
            self.all.append(line)
            self._queue.put(line)
        self._queue.put(None)
        stream.close()

    def next(self, timeout=15):
        """The next line; None once the stream has ended. Raises queue.Empty
        when none comes within `timeout` seconds."""
        return self._queue.get(timeout=timeout)

    def none_within(self, wait):
        """True when no line comes within `wait` seconds (or the stream ends)."""
        try:
            got = self._queue.get(timeout=wait)
        except queue.Empty:
            return True
        return got is None

    def until(self, want, timeout=15):
        """Reads up to the first line for which `want(line)` is true and
        returns it; fails if the stream ends first."""
        while True:
            line = self.next(timeout)
            if line is None:
                raise AssertionError("the stream ended; it held: %r" % self.all)
            if want(line):
                return line

    def join(self, timeout):
        self._thread.join(timeout)

    def rest(self):
        """The lines read but not yet taken."""
        rest = []
        while True:
            try:
                got = self._queue.get_nowait()
            except queue.Empty:
                return rest
            if got is None:
                return rest
            rest.append(got)
