"""Where the program keeps the endpoint URL: the fake secret-tool
(tests/fakes/secret-tool) in a scratch HOME, or the real secret-tool against
a real Secret Service on a private session bus."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from support import fake
from support.process import proc_state

TIMEOUT = 60


class FakeSecretTool:
    """A scratch directory that is HOME, with the fake secret-tool in its
    bin/ and the fake's records in log/. `env` runs the program with it."""

    def __init__(self, prefix="tovrik-fake-keyring-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.bin = os.path.join(self.root, "bin")
        self.log = os.path.join(self.root, "log")
        os.makedirs(self.bin)
        os.makedirs(self.log)
        os.symlink(fake("secret-tool"), os.path.join(self.bin, "secret-tool"))
        self.env = {"PATH": self.bin + ":/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.root,
                    "FAKE_SECRET_TOOL_LOG": self.log}

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def calls(self):
        """The arguments of the last secret-tool run and what it read;
        (None, None) when it never ran."""
        try:
            with open(os.path.join(self.log, "args"), "rb") as f:
                args = f.read().split(b"\0")[:-1]
        except FileNotFoundError:
            return None, None
        try:
            with open(os.path.join(self.log, "stdin"), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            data = None
        return [a.decode() for a in args], data


class SecretService:
    """secret-tool against a gnome-keyring-daemon on a private session bus
    (dbus-run-session), unlocked with a throwaway password, with a temporary
    HOME; `env` reaches it. Skips the test when a tool is missing. stop()
    tears it all down and checks that the service was ours to the end."""

    def __init__(self):
        for tool in ("secret-tool", "dbus-run-session", "dbus-send", "gnome-keyring-daemon"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed (scripts/setup --test installs it)")
        self.root = tempfile.mkdtemp(prefix="tovrik-keyring-")
        self.env = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": os.path.join(self.root, "home"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
        }
        for d in ("home", "run", "data", "config", "cache"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        self.bus = self.daemon = None
        try:
            self._start()
        except BaseException:
            self._end()
            raise

    def _start(self):
        # The session lives as long as the shell inside it, which waits for
        # us to close its input.
        self.bus = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        address = self.bus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-run-session did not start a session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # In the foreground the daemon stays our child, so we know its pid
        # and reap it ourselves. The password on its input creates and
        # unlocks the login keyring in the temporary HOME.
        self.daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        self.daemon.stdin.write(b"throwaway-test-password")
        self.daemon.stdin.close()
        # Wait until our daemon owns the Secret Service name. Nothing may ask
        # for the service before that: the bus would start a daemon of its own.
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if self.daemon.poll() is not None:
                raise RuntimeError("gnome-keyring-daemon exited with status %d" % self.daemon.returncode)
            if self._service_owner_pid() == self.daemon.pid:
                return
            time.sleep(0.1)
        raise RuntimeError("gnome-keyring-daemon did not take the Secret Service name")

    def _service_owner_pid(self):
        def ask(method, name):
            return subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus." + method, "string:" + name],
                capture_output=True, env=self.env, timeout=10)
        has = ask("NameHasOwner", "org.freedesktop.secrets")
        if has.returncode != 0 or b"boolean true" not in has.stdout:
            return None
        got = ask("GetConnectionUnixProcessID", "org.freedesktop.secrets")
        words = got.stdout.split()
        return int(words[-1]) if got.returncode == 0 and words else None

    def _end(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        if self.bus is not None:
            self.bus.stdin.close()
            try:
                self.bus.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.bus.kill()
                self.bus.wait()
            self.bus.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def stop(self):
        # The one Secret Service on our bus must still be our own daemon, so
        # stopping it and the bus leaves nothing of ours running.
        owner = self._service_owner_pid()
        daemon_pid = self.daemon.pid
        self._end()
        assert owner == daemon_pid, "the Secret Service on the test bus was pid %s, not ours" % owner
        assert self.daemon.returncode is not None and self.bus.returncode is not None
        assert not os.path.exists("/proc/%d" % daemon_pid) or _is_zombie_or_other(daemon_pid)


def _is_zombie_or_other(pid):
    """True when /proc/pid is not a live gnome-keyring-daemon (pid reused)."""
    try:
        state = proc_state(pid)
        with open("/proc/%d/comm" % pid) as f:
            comm = f.read().strip()
    except OSError:
        return True
    return state == "Z" or not comm.startswith("gnome-keyring")
