#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <memory>

namespace net {
namespace {

// What VerifyPeerAs asks of the handshake for each kind of host: a name is
// sent as SNI and checked against the certificate's names, an IP literal is
// checked against its addresses and not sent. A host OpenSSL cannot read as
// an address (one with a zone) must still be checked, as a name. A fully
// qualified name goes without its final dot.
TEST(VerifyPeerAsTest, NamesAreSentAndCheckedAddressesChecked) {
  struct Case {
    const char* host;
    const char* sni;    // "" for none
    const char* name;   // the name checked, "" for none
    const char* ip;     // the address checked, "" for none
  } cases[] = {
      {"example.test", "example.test", "example.test", ""},
      {"example.test.", "example.test", "example.test", ""},
      {"127.0.0.1", "", "", "127.0.0.1"},
      {"::1", "", "", "0:0:0:0:0:0:0:1"},
      {"fe80::1%eth0", "fe80::1%eth0", "fe80::1%eth0", ""},
      {"1.2.3.4.example", "1.2.3.4.example", "1.2.3.4.example", ""},
  };
  boost::asio::ssl::context context = NewTLSClientContext();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.native_handle()), SSL_free);
    VerifyPeerAs(ssl.get(), c.host);
    EXPECT_EQ(SSL_get_verify_mode(ssl.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_STREQ(sni ? sni : "", c.sni);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    const char* name = X509_VERIFY_PARAM_get0_host(param, 0);
    EXPECT_STREQ(name ? name : "", c.name);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    EXPECT_STREQ(ip ? ip : "", c.ip);
    OPENSSL_free(ip);
  }
}

}  // namespace
}  // namespace net
