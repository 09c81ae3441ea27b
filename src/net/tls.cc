#include "net/tls.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace net {
namespace {

// An IP address as written in a URL's host, without a zone: OpenSSL's
// address check takes no zone, and a host it cannot read must fall to the
// name check, which then fails, rather than go unchecked.
bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec && host.find('%') == std::string::npos;
}

}  // namespace

boost::asio::ssl::context NewTLSClientContext() {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::system::error_code ignored;
  context.set_default_verify_paths(ignored);
  context.set_verify_mode(boost::asio::ssl::verify_peer, ignored);
  return context;
}

void VerifyPeerAs(SSL* ssl, const std::string& host) {
  // OpenSSL checks the name itself during the handshake, so a mismatch has
  // a reason of its own.
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    return;
  }
  // A fully qualified "example.com." names the same host; the server name
  // is sent, and certificates are written, without the final dot.
  std::string name = host;
  if (name.ends_with('.')) name.pop_back();
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
}

std::optional<std::string> CertificateFailure(SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return std::nullopt;
  return std::string("tls: failed to verify certificate: x509: ") +
         X509_verify_cert_error_string(verify);
}

}  // namespace net
