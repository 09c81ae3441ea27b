"""Herdr as the tests fake it: tests/fakes/herdr answering from a scenario,
or tests/fakes/slow_herdr.c, which only takes its time."""

import json
import os
import shutil
import subprocess
import tempfile

from support import fake
from support.process import write_script

# The variables that bind the program to the pane w1:p1 of session "main".
PANE = {"HERDR_ENV": "1", "HERDR_SESSION": "main", "HERDR_PANE_ID": "w1:p1"}

INCOMPATIBLE = "Herdr is unavailable or incompatible; check herdr status in the bound session"
NOT_IN_PANE = ("start Tovrik MCP inside an existing Herdr pane with its inherited session "
               "environment")


def agent(pane, terminal, name, cwd, state="idle", kind="claude", value=None):
    """An agent as `herdr agent list` and `agent get` describe it."""
    return {
        "agent": kind, "name": name, "agent_status": state, "cwd": cwd,
        "pane_id": pane, "terminal_id": terminal,
        "agent_session": {"kind": kind, "source": "hook", "value": value or "s-" + pane},
    }


def status_reply(session="main"):
    """The reply of `herdr status --json` from a compatible server."""
    return {"stdout": {
        "client": {"session": session, "protocol": 2},
        "server": {"running": True, "compatible": True, "endpoint_compatible": True,
                   "session": session, "protocol": 2}}}


def envelope(kind, **members):
    """A reply whose output is the result envelope of type `kind`."""
    return {"stdout": {"result": dict(type=kind, **members)}}


class Workspace:
    """A temporary directory with the fake herdr and a logging git wrapper on
    PATH, the scenario file, and the logs of both."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovrik_agents_")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(fake("herdr"), os.path.join(self.bin, "herdr"))
        git = shutil.which("git", path="/usr/bin:/bin")
        write_script(os.path.join(self.bin, "git"), '#!/bin/sh\necho "$*" >> "%s"\nexec %s "$@"\n'
                     % (os.path.join(self.dir, "git.log"), git))
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.log = os.path.join(self.dir, "herdr.log")
        self.pids = os.path.join(self.dir, "herdr.pids")
        self.env_log = os.path.join(self.dir, "herdr.env.log")
        self.responses = {}

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def set(self, **responses):
        """Replies keyed by command words; "_" stands for a blank."""
        for key, reply in responses.items():
            self.responses[key.replace("_", " ")] = reply
        with open(self.scenario, "w") as f:
            json.dump({"responses": self.responses}, f)

    def env(self, **extra):
        """The program's environment: in the pane, with the fake first on
        PATH. A variable given as None is left out."""
        env = dict(PANE, **{
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": self.dir,
            "HERDR_FAKE_SCENARIO": self.scenario,
            "HERDR_FAKE_LOG": self.log,
            "HERDR_FAKE_PIDS": self.pids,
            "HERDR_FAKE_ENV_LOG": self.env_log,
        })
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def _read(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def herdr_calls(self):
        """The arguments of each herdr run after its --session S."""
        return [json.loads(line)[2:] for line in self._read(self.log)]

    def git_calls(self):
        return self._read(os.path.join(self.dir, "git.log"))

    def herdr_envs(self):
        """The Herdr variables each herdr run was given."""
        return [json.loads(line) for line in self._read(self.env_log)]

    def herdr_pids(self):
        return [int(line) for line in self._read(self.pids)]


def build_slow_herdr(directory):
    """Compiles tests/fakes/slow_herdr.c to `directory`/herdr. Linked
    statically where the C library allows it: a third of the cost of each
    run, and thousands of them run. Returns the path; raises
    FileNotFoundError when there is no C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        raise FileNotFoundError("no C compiler for the fake herdr")
    source = fake("slow_herdr.c")
    out = os.path.join(directory, "herdr")
    if subprocess.run([cc, "-O2", "-static", "-o", out, source],
                      stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run([cc, "-O2", "-o", out, source], check=True)
    return out


def most_at_once(log):
    """The most slow herdr runs at one time, from the marks they left in `log`."""
    running = most = 0
    with open(log) as f:
        for mark in f.read().split():
            running += 1 if mark == "+" else -1
            most = max(most, running)
    return most
