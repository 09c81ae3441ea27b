"""Black-box tests of web_search failures on the wire.

The built server refuses every fetch that is not plainly public before any
traffic leaves the machine, so these tests need no network: each call fails
in the address check and comes back as a JSON-RPC error -32603 whose message
is the check's text, written byte for byte.
"""

import json
import unittest

from support.server import Server


def call_line(call_id, arguments):
    params = {"name": "web_search"}
    if arguments is not None:
        params["arguments"] = arguments
    return json.dumps({"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                       "params": params}, separators=(",", ":"))


def error_line(call_id, message):
    text = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
    text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return ('{"jsonrpc":"2.0","id":%d,"error":{"code":-32603,"message":%s}}'
            % (call_id, text))


CASES = [
    # (arguments, message)
    (None, "query is required"),
    ({"query": "   "}, "query is required"),
    ({"query": "   ", "url": "http://example.com/"}, "query is required"),
    ({"query": "x", "url": "ftp://example.com/file"},
     "only http and https URLs are allowed"),
    ({"query": "x", "url": "example.com"}, "only http and https URLs are allowed"),
    ({"query": "x", "url": "http:///nohost"}, "url must include a host"),
    ({"query": "x", "url": "http://a b/"},
     'parse "http://a b/": invalid character " " in host name'),
    ({"query": "x", "url": "http://localhost/"},
     'refusing to fetch local host "localhost"'),
    ({"query": "x", "url": "http://localhost./"},
     'refusing to fetch local host "localhost."'),
    ({"query": "x", "url": "http://Docs.LocalHost:8080/page"},
     'refusing to fetch local host "Docs.LocalHost"'),
    ({"query": "x", "url": "http://127.0.0.1/"},
     'refusing to fetch private or local address 127.0.0.1 for host "127.0.0.1"'),
    ({"query": "x", "url": "https://[::1]:8443/"},
     'refusing to fetch private or local address ::1 for host "::1"'),
    ({"query": "x", "url": "http://[::ffff:192.168.1.1]/"},
     'refusing to fetch private or local address 192.168.1.1 for host "::ffff:192.168.1.1"'),
    ({"query": "x", "url": "http://10.1.2.3/", "follow_links": False},
     'refusing to fetch private or local address 10.1.2.3 for host "10.1.2.3"'),
    ({"query": "x", "url": "http://100.64.0.1/"},
     'refusing to fetch private or local address 100.64.0.1 for host "100.64.0.1"'),
    ({"query": "x", "url": "http://169.254.169.254/latest/meta-data"},
     'refusing to fetch private or local address 169.254.169.254 for host "169.254.169.254"'),
    ({"query": "x", "url": "http://0.0.0.0:8080/"},
     'refusing to fetch private or local address 0.0.0.0 for host "0.0.0.0"'),
]


def exchange(lines, timeout=60):
    """Sends `lines` to a fresh server and returns its replies keyed by id.
    Input stays open until every reply is in: at the end of input the server
    abandons calls still running."""
    with Server() as server:
        server.send("\n".join(lines) + "\n")
        got = {}
        # Tool calls may answer in any order; pair them by id.
        while len(got) < len(lines):
            line = server.line(timeout)
            if line is None:
                break
            got[json.loads(line)["id"]] = line
        server.close()
        return got


class WebSearchErrorsTest(unittest.TestCase):
    def test_errors_end_to_end(self):
        got = exchange([call_line(i + 1, args) for i, (args, _) in enumerate(CASES)])
        for i, (args, message) in enumerate(CASES):
            with self.subTest(arguments=args):
                self.assertEqual(got.get(i + 1), error_line(i + 1, message))

    def test_site_search_of_a_private_start_reports_no_match(self):
        # Site search skips pages it cannot fetch; the refused start page
        # still counts as visited.
        line = call_line(7, {"query": "x", "url": "http://127.0.0.1/",
                             "follow_links": True})
        got = exchange([line])
        text = "No matches for \"x\" found in 1 visited pages from http://127.0.0.1/."
        want = ('{"jsonrpc":"2.0","id":7,"result":{"content":[{"text":%s,"type":"text"}]}}'
                % json.dumps(text))
        self.assertEqual(got.get(7), want)


if __name__ == "__main__":
    unittest.main()
