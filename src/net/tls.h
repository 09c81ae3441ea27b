// The TLS client's check of the server it talks to, the same for the fetch
// and the endpoint dial: the system's trust store, the peer's certificate
// required, and the certificate checked for the host the URL names.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>

namespace net {

// A TLS client context that trusts the system's certificate store and
// requires a valid certificate from the peer. Reading the store costs a few
// milliseconds, so make one only for a connection that speaks TLS. A store
// that cannot be read leaves nothing trusted: every handshake then fails.
boost::asio::ssl::context NewTLSClientContext();

// Makes the connection `ssl` (of a context as above) check the certificate
// for `host`, written without brackets: an IP literal against the
// certificate's IP addresses, sent without a server name; any other name
// against its DNS names, and sent as the server name (SNI), both without
// a final dot ("example.com." is checked and sent as "example.com").
void VerifyPeerAs(SSL* ssl, const std::string& host);

// After a failed handshake on `ssl`: "tls: failed to verify certificate:
// x509: " and OpenSSL's reason when the peer's certificate was refused
// ("self-signed certificate", "hostname mismatch"); nothing when the handshake
// failed for another reason.
std::optional<std::string> CertificateFailure(SSL* ssl);

}  // namespace net
