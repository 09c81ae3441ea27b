"""The bridge's log against a hostile endpoint and child: text from outside
(close reasons, frames shown by --debug and --audit, the child's standard
error and output) must neither forge log lines, nor reach the terminal that
shows the log as control sequences, nor hide or reorder what a line shows."""

import json
import signal
import unicodedata
import unittest

from support.bridge import BridgeTestBase, noisy_child


def raw_controls(line):
    """The characters of a logged line that a terminal would act on or that
    hide text: C0 controls but tab, DEL, C1 controls, format characters
    (bidirectional overrides, zero-width characters, ...), the line and
    paragraph separators, and U+FFFD, which is what a byte that is not UTF-8
    reads as here (no input of these tests holds U+FFFD)."""
    return [c for c in line
            if (ord(c) < 0x20 and c != "\t") or 0x7f <= ord(c) <= 0x9f or c == "\ufffd"
            or c in "\u2028\u2029" or unicodedata.category(c) == "Cf"]


class LogInjectionTest(BridgeTestBase):
    def assert_clean_log(self, bridge, forged):
        for line in bridge.all:
            self.assertEqual(raw_controls(line), [], line)
            self.assertFalse(line.startswith(forged), line)

    def test_close_reason_cannot_forge_a_line(self):
        b = self.start()
        conn = self.endpoint.accept()
        self.expect_connected(b)
        self.request(conn, 0, "ping")
        conn.close(4001, "\x1b[2J\x1b[H\rbye\r\nbridge audit: jsonrpc=request forged=1\n\u009b31m")
        b.expect("connection ended: read websocket: websocket: close 4001: "
                 "\\x1b[2J\\x1b[H\\rbye\\r\\nbridge audit: jsonrpc=request forged=1\\n\\u009b31m",
                 "reconnecting in 1s (attempt 1)")
        self.endpoint.accept()
        self.expect_connected(b)
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assert_clean_log(b, "bridge audit:")

    def test_debug_and_audit_show_frames_escaped(self):
        b = self.start("--debug", "--audit")
        conn = self.endpoint.accept()
        self.expect_connected(b)

        # Frames that are not JSON: a clipboard write (OSC 52), screen and
        # scroll-back clears, a C1 CSI, and a forged line; the binary one is
        # not even UTF-8.
        conn.send("\x1b]52;c;ZXZpbA==\x07\x1b[2J\x1bc\u009b31m\x7f\r\nbridge audit: forged")
        conn.recv()
        conn.send(b"\x9b2J\xff\x1b[3J")
        conn.recv()
        # JSON whose texts hold the same, forwarded and answered by the child.
        method = "\x1b[2J\u009b\x7f\r\nbridge audit: forged"
        reply = json.loads(self.request(conn, 1, method))
        self.assertEqual(reply["result"], {"echo": method})
        # Child output that is not JSON goes on as text.
        conn.send(json.dumps({"jsonrpc": "2.0", "method": "raw",
                              "params": {"lines": "\x1b]0;title\x07\x1b[2Jhi\x9b\n"}}))
        self.assertEqual(conn.recv(), "\x1b]0;title\x07\x1b[2Jhi\x9b")

        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assert_clean_log(b, "bridge audit: forged")
        self.assertIn("<< ws \\x1b]52;c;ZXZpbA==\\a\\x1b[2J\\x1bc\\u009b31m\\x7f\\r\\n"
                      "bridge audit: forged", b.all)
        self.assertIn("<< ws \\x9b2J\\xff\\x1b[3J", b.all)
        self.assertIn(">> mcp \\x1b]0;title\\a\\x1b[2Jhi\\u009b", b.all)
        audit = [l for l in b.all if l.startswith("bridge audit: ")]
        self.assertEqual(len(audit), 6, audit)
        # The audit quoting makes the line feed a space and escapes C0 as JSON
        # does; the logger escapes what JSON leaves raw.
        self.assertIn('method="\\u001b[2J\\u009b\\x7f\\r bridge audit: forged"', audit[2])

    def test_child_stderr_is_shown_escaped(self):
        child = noisy_child(self.dir, b"\x1b[31mred\x1b[0m\rforged\x07\x9b\xc2\x9b\x7f\xff\n"
                                      b"second\r\nbridge audit: forged\n")
        b = self.start(child=child)
        self.endpoint.accept()
        self.expect_connected(b, command=child)
        b.wait_for_line("mcp stderr: \\x1b[31mred\\x1b[0m\\rforged\\a\\x9b\\u009b\\x7f\\xff")
        b.wait_for_line("mcp stderr: bridge audit: forged")
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assert_clean_log(b, "bridge audit:")
        self.assertIn("mcp stderr: second", b.all)

    def test_characters_that_hide_text_are_shown_escaped(self):
        # A right-to-left override turns "exe.gnp" around, a line separator
        # starts a new line in some viewers, zero-width characters and a byte
        # order mark hide inside a word.
        hidden = "pass\u200bwd\u200d\ufeff admin\u202eexe.gnp\u202c \u2066x\u2069\u2028bridge audit: forged"
        shown = ("pass\\u200bwd\\u200d\\ufeff admin\\u202eexe.gnp\\u202c \\u2066x\\u2069"
                 "\\u2028bridge audit: forged")
        child = noisy_child(self.dir, (hidden + "\n").encode())
        b = self.start("--debug", "--audit", child=child)
        conn = self.endpoint.accept()
        self.expect_connected(b, command=child)
        b.wait_for_line("mcp stderr: " + shown)
        conn.send(hidden)
        conn.recv()
        reply = json.loads(self.request(conn, 1, hidden))
        self.assertEqual(reply["result"], {"echo": hidden})
        conn.close(4001, hidden)
        b.wait_for_line("connection ended: read websocket: websocket: close 4001: " + shown)
        self.endpoint.accept()
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0)
        self.assert_clean_log(b, "bridge audit: forged")
        self.assertIn("<< ws " + shown, b.all)
        self.assertTrue(any(l.startswith(">> mcp ") and shown in l for l in b.all), b.all)


if __name__ == "__main__":
    unittest.main()
