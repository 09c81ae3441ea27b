"""Credentials never leave through a side door: not in the child's standard
error relayed to the log, not behind an unusual Authorization scheme sent to
the endpoint, not in a flag error that repeats a mistyped argument."""

import json
import signal
import subprocess
import unittest

from bridge_test import BIN, BridgeTestBase
from log_injection_test import wait_for_line, write_child

SECRET = "SECRET-b9f2"


class ChildCredentialTest(BridgeTestBase):
    def test_child_stderr_is_redacted(self):
        child = write_child(self.dir, ("dialing ws://h/mcp/?token=%s&x=1\n"
                                       "Authorization: Basic %s\n"
                                       "authorization: Token %s more\n"
                                       % (SECRET, SECRET, SECRET)).encode())
        b = self.start("--mcp-command", child, "--mcp-args", "", child=False)
        self.endpoint.accept()
        self.expect_connected(b, command=child)
        wait_for_line(b, "mcp stderr: dialing ws://h/mcp/?token=[redacted]&x=1")
        wait_for_line(b, "mcp stderr: Authorization: [redacted]")
        wait_for_line(b, "mcp stderr: authorization: [redacted] more")
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assertNotIn(SECRET, "\n".join(b.all))

    def test_any_authorization_scheme_is_masked_toward_the_endpoint(self):
        b = self.start("--debug")
        conn = self.endpoint.accept()
        self.expect_connected(b)
        for scheme in ("Basic", "Token", "Digest", "Negotiate", "AWS4-HMAC-SHA256"):
            with self.subTest(scheme=scheme):
                line = "Authorization: %s %s" % (scheme, SECRET)
                conn.send(json.dumps({"jsonrpc": "2.0", "method": "raw",
                                      "params": {"lines": line + "\n"}}))
                self.assertEqual(conn.recv(), "Authorization: [redacted]")
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assertNotIn(SECRET, "\n".join(b.all))


def run(args):
    p = subprocess.run([BIN] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


class FlagErrorTest(unittest.TestCase):
    """A mistyped flag may carry the endpoint URL: the error line shows it
    redacted, then the usual flag summary, and the run ends with status 2."""

    def test_flag_errors_never_show_the_token(self):
        url = "wss://h.example/mcp/?token=" + SECRET
        cases = [
            (["bridge", "---ws=" + url],
             "bad flag syntax: ---ws=wss://h.example/mcp/?token=[redacted]"),
            (["bridge", "--debug=" + url],
             'invalid boolean value "wss://h.example/mcp/?token=[redacted]" for -debug: '
             'parse error'),
            (["bridge", "--ws", "x", "--audit=Authorization: Basic " + SECRET],
             'invalid boolean value "Authorization: [redacted]" for -audit: parse error'),
            (["setup", "--force=" + url],
             'invalid boolean value "wss://h.example/mcp/?token=[redacted]" for -force: '
             'parse error'),
            (["xiaozhi-store-url", "---url=" + url],
             "bad flag syntax: ---url=wss://h.example/mcp/?token=[redacted]"),
            (["agents", "--query", "x", "---" + url],
             "bad flag syntax: ---wss://h.example/mcp/?token=[redacted]"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                rc, out, err = run(args)
                _, _, summary = run([args[0], "-h"])
                self.assertEqual((rc, out), (2, b""))
                self.assertEqual(err, want + "\n" + summary)
                self.assertNotIn(SECRET, err)


if __name__ == "__main__":
    unittest.main()
