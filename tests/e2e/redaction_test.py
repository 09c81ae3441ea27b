"""Credentials never leave through a side door: not in the child's standard
error relayed to the log, not behind an unusual Authorization scheme or in
quotes sent to the endpoint, not in a flag error that repeats a mistyped
argument, however the token's key is spelled."""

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

    def test_quoted_credentials_are_masked_toward_the_endpoint_and_in_the_log(self):
        digest = ('Authorization: Digest username="bob", realm="r", nonce="dcd98b", uri="/a", '
                  'qop=auth, nc=00000001, cnonce="0a4f11", response="%s", opaque="5ccc06"' % SECRET)
        cases = [
            ('Authorization: Bearer "%s"' % SECRET, "Authorization: [redacted]"),
            ("authorization: Basic '%s' more" % SECRET, "authorization: [redacted] more"),
            ('Authorization: "Bearer %s"' % SECRET, "Authorization: [redacted]"),
            (digest, "Authorization: [redacted]"),
            ('dialing ws://h/?tok%%65n=%s&x=1' % SECRET, "dialing ws://h/?tok%65n=[redacted]&x=1"),
            ('token="%s" next' % SECRET, "token=[redacted] next"),
        ]
        child = noisy_child(self.dir, "".join(line + "\n" for line, _ in cases).encode())
        b = self.start("--debug", "--audit", child=child)
        conn = self.endpoint.accept()
        self.expect_connected(b, command=child)
        for line, want in cases:
            with self.subTest(line=line):
                b.wait_for_line("mcp stderr: " + want)
                # As a line of its own, and as a text inside a JSON answer.
                conn.send(json.dumps({"jsonrpc": "2.0", "method": "raw",
                                      "params": {"lines": line + "\n"}}))
                self.assertEqual(conn.recv(), want)
                conn.send(json.dumps({"jsonrpc": "2.0", "id": 7, "method": line}))
                self.assertEqual(json.loads(conn.recv())["result"], {"echo": want})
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
            # The key spelled with escapes is the token to the endpoint check.
            (["bridge", "---ws=ws://h/?tok%65n=" + SECRET],
             "bad flag syntax: ---ws=ws://h/?tok%65n=[redacted]"),
            (["bridge", "--audit=wss://h/?a=1&%74%6F%6B%65%6E=" + SECRET + "&b=2"],
             'invalid boolean value "wss://h/?a=1&%74%6F%6B%65%6E=[redacted]&b=2" for -audit: '
             'parse error'),
            (["bridge", "--ws", "ws://h/?tok%65n=" + SECRET, "--nosuchflag"],
             "flag provided but not defined: -nosuchflag"),
            (["setup", "--force=Authorization: Bearer \"" + SECRET + "\""],
             'invalid boolean value "Authorization: [redacted]" for -force: parse error'),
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
