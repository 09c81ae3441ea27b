"""Credentials never leave through a side door: not in the child's standard
error relayed to the log, not behind an unusual Authorization scheme sent to
the endpoint, not in a flag error that repeats a mistyped argument."""

import json
import signal
import unittest

from support.bridge import BridgeTestBase, noisy_child
from support.process import run

SECRET = "SECRET-b9f2"


class ChildCredentialTest(BridgeTestBase):
    def test_child_stderr_is_redacted(self):
        child = noisy_child(self.dir, ("dialing ws://h/mcp/?token=%s&x=1\n"
                                       "Authorization: Basic %s\n"
                                       "authorization: Token %s more\n"
                                       % (SECRET, SECRET, SECRET)).encode())
        b = self.start(child=child)
        self.endpoint.accept()
        self.expect_connected(b, command=child)
        b.wait_for_line("mcp stderr: dialing ws://h/mcp/?token=[redacted]&x=1")
        b.wait_for_line("mcp stderr: Authorization: [redacted]")
        b.wait_for_line("mcp stderr: authorization: [redacted] more")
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
                got = run(args)
                err = got.stderr.decode("utf-8", "replace")
                summary = run([args[0], "-h"]).stderr.decode("utf-8", "replace")
                self.assertEqual((got.returncode, got.stdout), (2, b""))
                self.assertEqual(err, want + "\n" + summary)
                self.assertNotIn(SECRET, err)


if __name__ == "__main__":
    unittest.main()
