#include "search/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.h"
#include "support/net/loopback_server.h"

namespace search {
namespace {

using testkit::Connection;
using testkit::LoopbackServer;
using testkit::Received;
using testkit::Response;
using testkit::ServerOptions;

// Loopback is blocked by the real check; these tests admit everything.
FetchOptions Permissive() {
  FetchOptions options;
  options.address.blocked = [](const net::IP&) { return false; };
  options.address.resolve = [](const std::string& host) -> base::Result<std::vector<net::IP>> {
    return base::Fail("lookup " + host + ": no such host");
  };
  return options;
}

net::URL URLOf(const std::string& url) {
  auto parsed = net::ParseURL(url);
  EXPECT_TRUE(parsed) << url;
  return parsed.value_or(net::URL{});
}

Request Get(const std::string& url, std::string agent = "tovrik-test/1") {
  return Request{URLOf(url), {{"User-Agent", agent}}};
}

TEST(FetchTest, ReturnsBodyFinalURLAndSendsUserAgent) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("200 OK", "hello")); });
  ASSERT_TRUE(server.ok());
  auto page = fetchHTTP(Get(server.url("/a?b=c")), Permissive());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, "hello");
  EXPECT_EQ(page->final_url.String(), server.url("/a?b=c"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?b=c");
  EXPECT_EQ(requests[0].header("user-agent"), "tovrik-test/1");
  EXPECT_EQ(requests[0].header("host"), server.hostPort());
}

// A port is a number up to 65535, leading zeros allowed, as the dial reads it.
TEST(FetchTest, PortIsANumberUpTo65535) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("200 OK", "zeros")); });
  ASSERT_TRUE(server.ok());
  auto page = fetchHTTP(Get("http://127.0.0.1:000" + std::to_string(server.port()) + "/"),
                        Permissive());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, "zeros");
  for (const char* port : {"65536", "99999", "4294967377"}) {
    auto refused = fetchHTTP(Get("http://127.0.0.1:" + std::string(port) + "/"), Permissive());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("dial tcp: address " + std::string(port) + ": invalid port"),
              std::string::npos)
        << refused.error().message();
  }
}

TEST(FetchTest, FetchPageSendsItsUserAgent) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("200 OK", "x")); });
  auto page = fetchPage(URLOf(server.url("/")), Permissive());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(server.requests().at(0).header("user-agent"), "tovrik-mcp/1.0");
}

// Redirect n of /hopN leads to /hop(N+1); /hop<limit> answers 200.
LoopbackServer::Handler Chain(int last) {
  return [last](const Received& r, Connection& conn) {
    int n = std::stoi(r.target.substr(4));
    if (n >= last) {
      conn.Send(Response("200 OK", "end " + std::to_string(n)));
    } else {
      conn.Send(Response("302 Found", "", "Location: /hop" + std::to_string(n + 1) + "\r\n"));
    }
  };
}

TEST(FetchTest, FollowsFourRedirectsWithTheUserAgentOnEveryHop) {
  LoopbackServer server(Chain(4));
  auto page = fetchHTTP(Get(server.url("/hop0")), Permissive());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, "end 4");
  EXPECT_EQ(page->final_url.String(), server.url("/hop4"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const Received& r : requests) EXPECT_EQ(r.header("user-agent"), "tovrik-test/1") << r.target;
  EXPECT_EQ(requests[1].header("referer"), server.url("/hop0"));
}

TEST(FetchTest, RefusesTheFifthRedirect) {
  LoopbackServer server(Chain(5));
  auto page = fetchHTTP(Get(server.url("/hop0")), Permissive());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "Get \"/hop5\": too many redirects");
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(FetchTest, EveryRedirectStatusIsFollowed) {
  for (const char* status : {"301 Moved Permanently", "302 Found", "303 See Other",
                             "307 Temporary Redirect", "308 Permanent Redirect"}) {
    SCOPED_TRACE(status);
    LoopbackServer server([status](const Received& r, Connection& conn) {
      if (r.target == "/") {
        conn.Send(Response(status, "", "Location: /next\r\n"));
      } else {
        conn.Send(Response("200 OK", "next"));
      }
    });
    auto page = fetchHTTP(Get(server.url("/")), Permissive());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->body, "next");
  }
}

// The redirect target is checked before any request reaches it.
TEST(FetchTest, RedirectToABlockedAddressNeverReachesIt) {
  LoopbackServer target([](const Received&, Connection& conn) { conn.Send(Response("200 OK", "secret")); },
                        {.address = "127.0.0.2"});
  ASSERT_TRUE(target.ok());
  std::string location = target.url("/admin");
  LoopbackServer server([&](const Received&, Connection& conn) {
    conn.Send(Response("302 Found", "", "Location: " + location + "\r\n"));
  });
  FetchOptions options = Permissive();
  options.address.blocked = [](const net::IP& ip) { return ip == *net::ParseIP("127.0.0.2"); };
  auto page = fetchHTTP(Get(server.url("/")), options);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "Get \"" + location +
                "\": refusing to fetch private or local address 127.0.0.2 for host \"127.0.0.2\"");
  EXPECT_EQ(target.connections(), 0u);
}

// The refusal names the host as the Location header wrote it, not in the
// long form an IPv6 address could also take.
TEST(FetchTest, RedirectToABlockedIPv6LiteralNamesItsHostAsWritten) {
  const char* location = "http://[::1]:9/x";
  LoopbackServer server([&](const Received&, Connection& conn) {
    conn.Send(Response("302 Found", "", "Location: " + std::string(location) + "\r\n"));
  });
  FetchOptions options = Permissive();
  options.address.blocked = [](const net::IP& ip) { return ip.is_v6() && net::blockedHTTPIP(&ip); };
  auto page = fetchHTTP(Get(server.url("/")), options);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "Get \"http://[::1]:9/x\": refusing to fetch private or local address ::1 for host "
            "\"::1\"");
}

TEST(FetchTest, RedirectToALocalNameIsRefused) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send(Response("301 Moved Permanently", "", "Location: http://LocalHost.:9/x\r\n"));
  });
  auto page = fetchHTTP(Get(server.url("/")), Permissive());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "Get \"http://LocalHost.:9/x\": refusing to fetch local host \"LocalHost.\"");
}

TEST(FetchTest, RedirectWithoutLocationIsTheFinalAnswer) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("302 Found", "")); });
  auto page = fetchHTTP(Get(server.url("/")), Permissive());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "website returned 302 Found");
}

TEST(FetchTest, OnlyTwoHundredsSucceed) {
  struct Case {
    std::string status;
    std::string error;  // empty: success with an empty body
  } cases[] = {
      {"204 No Content", ""},
      {"200 OK", ""},
      {"304 Not Modified", "website returned 304 Not Modified"},
      {"404 Not Found", "website returned 404 Not Found"},
      {"404 Nicht Gefunden", "website returned 404 Nicht Gefunden"},
      {"500 Internal Server Error", "website returned 500 Internal Server Error"},
      {"418 ", "website returned 418 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server([&](const Received&, Connection& conn) {
      std::string head = "HTTP/1.1 " + c.status + "\r\n";
      if (c.status.starts_with("204") || c.status.starts_with("304")) {
        conn.Send(head + "\r\n");
      } else {
        conn.Send(head + "Content-Length: 0\r\n\r\n");
      }
    });
    auto page = fetchHTTP(Get(server.url("/")), Permissive());
    if (c.error.empty()) {
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(page->body, "");
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message(), c.error);
    }
  }
}

TEST(FetchTest, ContentTypeRule) {
  struct Case {
    std::string header;  // the whole header line, or empty for none
    bool accepted;
    std::string error;
  } cases[] = {
      {"", true, ""},
      {"Content-Type: \r\n", true, ""},
      {"Content-Type: TEXT/HTML; charset=UTF-8\r\n", true, ""},
      {"Content-Type: text/plain\r\n", true, ""},
      {"Content-Type: application/xhtml+xml\r\n", false,
       "unsupported content type \"application/xhtml+xml\""},
      {"Content-Type: Application/JSON\r\n", false, "unsupported content type \"Application/JSON\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    LoopbackServer server([&](const Received&, Connection& conn) {
      conn.Send(Response("200 OK", "body", c.header));
    });
    auto page = fetchPage(URLOf(server.url("/")), Permissive());
    EXPECT_EQ(page.has_value(), c.accepted);
    if (!c.accepted) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message(), c.error);
    }
    // fetchHTTP takes any type.
    EXPECT_TRUE(fetchHTTP(Get(server.url("/")), Permissive()));
  }
}

std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t i = 0; i < body.size(); i += piece) {
    size_t n = std::min(piece, body.size() - i);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(i, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(FetchTest, BodyIsCutAtTwoMebibytesWhateverItsFraming) {
  std::string big(3'000'000, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  std::string exact(kMaxBodyBytes, 'y');
  std::string large_head;  // near the most one head may take
  for (int i = 0; i < 20; ++i) large_head += "X-Pad: " + std::string(50'000, 'p') + "\r\n";
  struct Case {
    std::string name;
    std::string wire;  // everything after the status line
    std::string want;
  } cases[] = {
      {"content-length", "Content-Length: 3000000\r\n\r\n" + big, big.substr(0, kMaxBodyBytes)},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n" + Chunked(big, 100'000),
       big.substr(0, kMaxBodyBytes)},
      {"until close", "\r\n" + big, big.substr(0, kMaxBodyBytes)},
      {"exactly the cap", "Content-Length: 2097152\r\n\r\n" + exact, exact},
      {"small chunked", "Transfer-Encoding: chunked\r\n\r\n" + Chunked("hello world", 3),
       "hello world"},
      // The largest head, then the body in small chunks: within the bound on
      // what one answer may take.
      {"large head, small chunks",
       large_head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(big, 1024),
       big.substr(0, kMaxBodyBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const Received&, Connection& conn) {
      conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + c.wire);
    });
    auto page = fetchPage(URLOf(server.url("/")), Permissive());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->body.size(), c.want.size());
    EXPECT_TRUE(page->body == c.want);
  }
}

TEST(FetchTest, TheDeadlineCoversAWaitForHeaders) {
  // The server answers nothing until the client gives up.
  LoopbackServer server([](const Received&, Connection& conn) { conn.WaitForEnd(); });
  FetchOptions options = Permissive();
  options.timeout = std::chrono::milliseconds(300);
  auto page = fetchHTTP(Get(server.url("/slow")), options);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "Get \"" + server.url("/slow") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST(FetchTest, TheDeadlineCoversASlowBody) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
    conn.WaitForEnd();
  });
  FetchOptions options = Permissive();
  options.timeout = std::chrono::milliseconds(300);
  auto page = fetchHTTP(Get(server.url("/")), options);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

// The deadline is one for the whole chain: each hop is quick, the sum is not.
TEST(FetchTest, TheDeadlineCoversTheWholeRedirectChain) {
  LoopbackServer server([](const Received& r, Connection& conn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    int n = std::stoi(r.target.substr(4));
    conn.Send(Response("302 Found", "", "Location: /hop" + std::to_string(n + 1) + "\r\n"));
  });
  FetchOptions options = Permissive();
  options.timeout = std::chrono::milliseconds(300);
  auto page = fetchHTTP(Get(server.url("/hop0")), options);
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().message().find("context deadline exceeded"), std::string::npos)
      << page.error().message();
  EXPECT_LE(server.requests().size(), 3u);
}

TEST(FetchTest, ExchangeErrorsNameTheURL) {
  int port;
  {
    LoopbackServer closed([](const Received&, Connection&) {});
    port = closed.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto page = fetchHTTP(Get(url), Permissive());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" +
                                        std::to_string(port) + ": connect: connection refused");

  LoopbackServer hangs_up([](const Received&, Connection&) {});
  page = fetchHTTP(Get(hangs_up.url("/")), Permissive());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "Get \"" + hangs_up.url("/") + "\": EOF");

  LoopbackServer short_body([](const Received&, Connection& conn) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  page = fetchHTTP(Get(short_body.url("/")), Permissive());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "unexpected EOF");
}

TEST(FetchTest, TheRequestedURLIsCheckedBeforeAnyTraffic) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("200 OK", "x")); });
  auto page = fetchHTTP(Get(server.url("/")));  // the real check
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "refusing to fetch private or local address 127.0.0.1 for host \"127.0.0.1\"");
  EXPECT_EQ(server.connections(), 0u);
}

// The name is resolved once; the connection goes to the address that was
// checked, even when the resolver would answer differently a second time.
TEST(FetchTest, ConnectsOnlyToTheCheckedAddress) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("200 OK", "good")); });
  LoopbackServer other([](const Received&, Connection& conn) { conn.Send(Response("200 OK", "evil")); },
                       {.address = "127.0.0.3"});
  ASSERT_TRUE(other.ok());
  // Rebinding: the first answer is admitted, later ones point elsewhere.
  std::atomic<int> lookups{0};
  FetchOptions options;
  options.address.blocked = [](const net::IP& ip) { return ip == *net::ParseIP("127.0.0.3"); };
  options.address.resolve = [&](const std::string& host) -> base::Result<std::vector<net::IP>> {
    EXPECT_EQ(host, "public.test");
    return std::vector<net::IP>{lookups++ == 0 ? *net::ParseIP("127.0.0.1") : *net::ParseIP("127.0.0.3")};
  };
  // Both servers listen on the same port number only by chance; use the
  // port of the admitted one.
  std::string url = "http://public.test:" + std::to_string(server.port()) + "/";
  auto page = fetchPage(URLOf(url), options);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, "good");
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(server.requests().at(0).header("host"), "public.test:" + std::to_string(server.port()));
  EXPECT_EQ(other.connections(), 0u);
}

TEST(FetchTest, TriesTheCheckedAddressesInOrder) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("200 OK", "second")); });
  FetchOptions options = Permissive();
  // Nothing listens on 127.0.0.4 at this port.
  options.address.resolve = [](const std::string&) -> base::Result<std::vector<net::IP>> {
    return std::vector<net::IP>{*net::ParseIP("127.0.0.4"), *net::ParseIP("127.0.0.1")};
  };
  auto page = fetchHTTP(Get("http://two.test:" + std::to_string(server.port()) + "/"), options);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, "second");
}

TEST(FetchTest, OneBlockedAnswerRefusesTheHost) {
  FetchOptions options;
  options.address.resolve = [](const std::string&) -> base::Result<std::vector<net::IP>> {
    return std::vector<net::IP>{*net::ParseIP("93.184.216.34"), *net::ParseIP("10.1.2.3")};
  };
  auto page = fetchHTTP(Get("http://mixed.test/"), options);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "refusing to fetch private or local address 10.1.2.3 for host \"mixed.test\"");
}

TEST(FetchTest, InterimAnswersAreSkipped) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send("HTTP/1.1 100 Continue\r\n\r\n" + Response("200 OK", "after"));
  });
  auto page = fetchHTTP(Get(server.url("/")), Permissive());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, "after");
}

// A server that sends `head` and then `piece` over and over, as fast as the
// client takes it or with `gap` between pieces, until the client goes away,
// `limit` bytes are sent or a minute has passed (far longer than the fetches
// below may take); then it closes the connection.
LoopbackServer::Handler Flood(std::string head, std::string piece,
                              std::chrono::milliseconds gap = {}, size_t limit = SIZE_MAX) {
  return [=](const Received&, Connection& conn) {
    std::string batch = piece;
    while (gap.count() == 0 && batch.size() < 16 * 1024) batch += piece;
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    if (!conn.Send(head)) return;
    for (size_t sent = 0; sent < limit && std::chrono::steady_clock::now() < until;
         sent += batch.size()) {
      if (!conn.Send(batch)) return;
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
  };
}

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// One byte of body per chunk, behind an extension of `n` bytes.
std::string ExtendedChunk(size_t n) { return "1;" + std::string(n, 'e') + "\r\nx\r\n"; }

const std::string kHeaderTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
const std::string kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// A server that keeps sending cannot hold a fetch past its deadline, whatever
// it sends and however fast. The bound on what is read is lifted here, so
// only the deadline can end these.
TEST(FetchTest, TheDeadlineHoldsWhileTheServerKeepsSending) {
  testkit::TLSIdentity id;
  struct Case {
    std::string name;
    LoopbackServer::Handler handler;
    bool tls;
    bool in_body;  // the deadline passes while the body is read
  } cases[] = {
      {"endless interim answers", Flood("", kContinue), false, false},
      {"endless interim answers over https", Flood("", kContinue), true, false},
      {"endless chunk extensions", Flood(kChunkedHead, ExtendedChunk(4000)), false, true},
      {"a head that never ends", Flood("HTTP/1.1 200 OK\r\n", "X: y\r\n", std::chrono::milliseconds(5)),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.handler, {.tls = c.tls ? &id : nullptr});
    FetchOptions options = Permissive();
    options.extra_roots_pem = id.pem();
    options.timeout = std::chrono::milliseconds(300);
    options.max_response_bytes = size_t{1} << 50;
    auto page = fetchHTTP(Get(server.url("/")), options);
    ASSERT_FALSE(page);
    if (c.in_body) {
      EXPECT_EQ(page.error().message(), kBodyTimeout);
    } else {
      EXPECT_EQ(page.error().message(), "Get \"" + server.url("/") + "\": " + kHeaderTimeout);
    }
  }
}

// All that is read for one answer counts against one bound: interim answers,
// chunk framing and extensions and trailers, not only the body. Past it the
// fetch fails at once with its own error (the deadline here is far away;
// the servers stop well past the bound, where a fetch that missed it would
// fail with another error or succeed).
TEST(FetchTest, WhatIsReadForOneAnswerIsBounded) {
  testkit::TLSIdentity id;
  const std::string too_large = "response exceeded " + std::to_string(kMaxResponseBytes) + " bytes";
  // Sends four times the bound at the most.
  auto endless = [](std::string head, std::string piece) {
    return Flood(std::move(head), std::move(piece), {}, 4 * kMaxResponseBytes);
  };
  struct Case {
    std::string name;
    LoopbackServer::Handler handler;
    bool tls;
    bool in_body;  // the bound is reached while the body is read
  } cases[] = {
      {"endless interim answers", endless("", kContinue), false, false},
      {"endless interim answers over https", endless("", kContinue), true, false},
      {"endless chunk extensions", endless(kChunkedHead, ExtendedChunk(1000)), false, true},
      {"one chunk extension that never ends", endless(kChunkedHead + "1;", "e"), false, true},
      {"endless tiny chunks", endless(kChunkedHead, "1\r\nx\r\n"), false, true},
      {"endless trailers", endless(kChunkedHead + "0\r\n", "X: y\r\n"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.handler, {.tls = c.tls ? &id : nullptr});
    FetchOptions options = Permissive();
    options.extra_roots_pem = id.pem();
    options.timeout = std::chrono::minutes(2);
    auto page = fetchHTTP(Get(server.url("/")), options);
    ASSERT_FALSE(page);
    if (c.in_body) {
      EXPECT_EQ(page.error().message(), too_large);
    } else {
      EXPECT_EQ(page.error().message(), "Get \"" + server.url("/") + "\": " + too_large);
    }
  }
}

// A name server that does not answer: every lookup waits until the test
// releases it (or `hold` passes) and then fails. The state is shared with the
// lookups, which may outlive the fetch that started them.
class StalledResolver {
 public:
  explicit StalledResolver(std::chrono::milliseconds hold = std::chrono::seconds(3))
      : state_(std::make_shared<State>()) {
    state_->hold = hold;
  }
  ~StalledResolver() { Release(); }

  Resolver resolver() const {
    return [state = state_](const std::string& host) -> base::Result<std::vector<net::IP>> {
      std::unique_lock lock(state->mu);
      ++state->calls;
      state->cv.notify_all();
      state->cv.wait_for(lock, state->hold, [&] { return state->released; });
      return base::Fail("lookup " + host + ": i/o timeout");
    };
  }
  // Waits until a lookup has started; false after two seconds.
  bool WaitCalled() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state_->calls > 0; });
  }
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::chrono::milliseconds hold{};
    int calls = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// The deadline covers the lookups too, the first one and a redirect's: a
// name server that never answers cannot hold a fetch past it.
TEST(FetchTest, TheDeadlineCoversEveryLookup) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send(Response("302 Found", "", "Location: http://slow.test:9/next\r\n"));
  });
  struct Case {
    std::string name;
    std::string url;
    std::string error;
  } cases[] = {
      {"first request", "http://slow.test/",
       "Get \"http://slow.test/\": context deadline exceeded (Client.Timeout exceeded while "
       "awaiting headers)"},
      {"redirect", server.url("/"),
       "Get \"http://slow.test:9/next\": context deadline exceeded (Client.Timeout exceeded "
       "while awaiting headers)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledResolver stalled;
    FetchOptions options = Permissive();
    options.address.resolve = stalled.resolver();
    options.timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto page = fetchHTTP(Get(c.url), options);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.error);
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}

// A port whose listener takes no more connections: its queue is full, so a
// connection attempt waits for an answer that never comes.
class FullListener {
 public:
  FullListener() {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    auto* addr = reinterpret_cast<sockaddr*>(&sa);
    if (::bind(listener_.get(), addr, len) != 0 || ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), addr, &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    filler_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(filler_.get(), addr, len) != 0) port_ = 0;
  }
  int port() const { return port_; }

 private:
  base::UniqueFd listener_;
  base::UniqueFd filler_;
  int port_ = 0;
};

// A stop request ends the fetch in every stage with an error, long before
// its deadline.
TEST(FetchTest, AStopRequestEndsTheFetchInEveryStage) {
  FullListener full;
  ASSERT_NE(full.port(), 0);
  // Servers that tell when the client has reached them, then hold on.
  std::promise<void> reached;
  auto hear_then_hold = [&](const Received&, Connection& conn) {
    conn.Read(1);  // the first byte of a request or a TLS hello
    reached.set_value();
    conn.WaitForEnd();
  };
  auto part_of_a_body = [&](const Received&, Connection& conn) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
    reached.set_value();
    conn.WaitForEnd();
  };
  auto flood = [&](const Received& r, Connection& conn) {
    reached.set_value();
    Flood("", kContinue)(r, conn);
  };
  struct Case {
    std::string name;
    std::string scheme;               // of the URL fetched
    LoopbackServer::Handler handler;  // none: a lookup, or the full listener
    bool read_head = false;
  } cases[] = {
      {"lookup", "http", nullptr},
      {"connect", "http", nullptr},
      {"tls handshake", "https", hear_then_hold},
      {"awaiting headers", "http", hear_then_hold},
      {"reading the body", "http", part_of_a_body, true},
      {"a server that keeps sending", "http", flood, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reached = std::promise<void>();
    std::optional<LoopbackServer> server;
    StalledResolver stalled(std::chrono::seconds(10));
    FetchOptions options = Permissive();
    options.timeout = std::chrono::seconds(10);
    options.max_response_bytes = size_t{1} << 50;  // only the stop ends a flood
    std::string url;
    if (c.name == "lookup") {
      options.address.resolve = stalled.resolver();
      url = "http://stalled.test/";
    } else if (c.handler) {
      server.emplace(c.handler, ServerOptions{.read_head = c.read_head});
      url = c.scheme + "://" + server->hostPort() + "/";
    } else {
      url = "http://127.0.0.1:" + std::to_string(full.port()) + "/";
    }
    std::stop_source stop;
    options.stop = stop.get_token();
    auto fetch = std::async(std::launch::async, [&] { return fetchHTTP(Get(url), options); });
    // Let the fetch reach the stage, then stop it.
    if (c.name == "lookup") {
      ASSERT_TRUE(stalled.WaitCalled());
    } else if (server) {
      ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    // Without the stop, the fetch would run into its deadline.
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto took = std::chrono::steady_clock::now() - stopped;
    auto page = fetch.get();
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "Get \"" + url + "\": context canceled");
    EXPECT_LT(took, std::chrono::seconds(1));
  }
}

// The descriptors of this process that are not in `before`.
std::vector<int> NewDescriptors(const std::set<int>& before) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (!before.contains(fd)) fds.push_back(fd);
  }
  return fds;
}

// Every descriptor a fetch opens, its sockets above all, is closed in a
// child the program starts meanwhile.
TEST(FetchTest, EveryDescriptorOfAFetchIsCloseOnExec) {
  std::set<int> before;
  for (int fd : NewDescriptors({})) before.insert(fd);
  std::promise<void> in_flight;
  LoopbackServer server([&](const Received&, Connection& conn) {
    in_flight.set_value();
    conn.WaitForEnd();
  });
  std::stop_source stop;
  auto fetch = std::async(std::launch::async, [&] {
    FetchOptions options = Permissive();
    options.stop = stop.get_token();
    return fetchHTTP(Get(server.url("/")), options);
  });
  ASSERT_EQ(in_flight.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  int sockets = 0;
  for (int fd : NewDescriptors(before)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) continue;  // the directory's own descriptor, gone again
    SCOPED_TRACE(target);
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    sockets += target.starts_with("socket:");
  }
  EXPECT_GE(sockets, 2);  // the fetch's own and the server's side of it
  stop.request_stop();
  fetch.wait();
}

}  // namespace
}  // namespace search
