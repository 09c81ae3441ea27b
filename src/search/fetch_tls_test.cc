// The fetch over TLS against a loopback server with a certificate made here:
// the certificate is verified (trust, host name or IP address) and the server
// name is sent.
#include <gtest/gtest.h>

#include "search/fetch.h"
#include "support/net/loopback_server.h"

namespace search {
namespace {

using testkit::Connection;
using testkit::LoopbackServer;
using testkit::Received;

// Runs HTTPS fetches against a local TLS server and checks both the result and the server name
// that the server recorded. The fixture sends host names to loopback, and each test picks the
// URL's host and whether the server's own certificate is added as a root. Those two choices decide
// whether the body or a verification error comes back.
class FetchTLSTest : public ::testing::Test {
 protected:
  FetchTLSTest()
      : server_([](const Received&, Connection& conn) { conn.Send(testkit::Response("200 OK", "secure")); },
                {.tls = &id_}) {
    options_.address.blocked = [](const net::IP&) { return false; };
    // Every name resolves to loopback, so tls.test and wrong.test reach the same server without
    // DNS.
    options_.address.resolve = [](const std::string&) -> base::Result<std::vector<net::IP>> {
      return std::vector<net::IP>{*net::ParseIP("127.0.0.1")};
    };
  }
  std::string URLFor(const std::string& host) {
    return "https://" + host + ":" + std::to_string(server_.port()) + "/";
  }
  base::Result<std::string> Fetch(const std::string& u) {
    auto page = fetchHTTP(Request{*net::ParseURL(u), {{"User-Agent", "t"}}}, options_);
    if (!page) return base::Fail(page.error());
    return std::move(page->body);
  }

  // Must stay declared before server_, which is given its address: members are built in this order
  // and destroyed in reverse.
  testkit::TLSIdentity id_;  // for tls.test and 127.0.0.1
  LoopbackServer server_;
  FetchOptions options_;
};

TEST_F(FetchTLSTest, TrustedCertificateForTheNameAndServerNameSent) {
  options_.extra_roots_pem = id_.pem();
  auto body = Fetch(URLFor("tls.test"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "secure");
  EXPECT_EQ(server_.serverNames(), std::vector<std::string>{"tls.test"});
}

// The server records one empty name for this connection.
TEST_F(FetchTLSTest, IPAddressIsVerifiedWithoutServerName) {
  options_.extra_roots_pem = id_.pem();
  auto body = Fetch(URLFor("127.0.0.1"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(server_.serverNames(), std::vector<std::string>{""});
}

TEST_F(FetchTLSTest, UntrustedCertificateFails) {
  // No extra root is set, so the self-signed certificate has nothing to chain to.
  auto body = Fetch(URLFor("tls.test"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            "Get \"" + URLFor("tls.test") +
                "\": tls: failed to verify certificate: x509: self-signed certificate");
}

TEST_F(FetchTLSTest, CertificateForAnotherNameFails) {
  // With the root trusted, only the host name can make verification fail.
  options_.extra_roots_pem = id_.pem();
  auto body = Fetch(URLFor("wrong.test"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            "Get \"" + URLFor("wrong.test") + "\": tls: failed to verify certificate: x509: hostname mismatch");
}

}  // namespace
}  // namespace search
