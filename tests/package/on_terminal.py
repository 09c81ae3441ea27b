"""Runs a command with a terminal on its standard input, as a person at a
shell would: the command must write the expected line to standard error
(after anything else it writes there first, such as build output) and wait;
Ctrl-D then ends its input, and it must end with status 0.
Usage: on_terminal.py EXPECTED_LINE COMMAND [ARGS...]
scripts/test runs it on scripts/run."""

import os
import pty
import subprocess
import sys
import threading

TIMEOUT = 600


def main():
    want, command = sys.argv[1], sys.argv[2:]
    leader, follower = pty.openpty()
    proc = subprocess.Popen(command, stdin=follower, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    os.close(follower)
    timer = threading.Timer(TIMEOUT, proc.kill)
    timer.start()
    said = False
    try:
        for raw in proc.stderr:
            if raw.decode(errors="replace").rstrip("\n") == want:
                said = True
                break
        os.write(leader, b"\x04")
        status = proc.wait(timeout=60)
    finally:
        timer.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(leader)
    if not said or status != 0:
        print("on_terminal: %s: want the line %r and status 0, got %s and status %s"
              % (" ".join(command), want, "the line" if said else "no such line", status), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
