// The fetch over TLS against a loopback server with a certificate made here:
// the certificate is verified (trust, host name or IP address) and the server
// name is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "search/fetch.h"

namespace search {
namespace {

// A self-signed certificate for tls.test and 127.0.0.1, with its key.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tls.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:tls.test,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Answers every request with 200 and "secure", remembering the server name
// each client asked for.
class TLSServer {
 public:
  explicit TLSServer(const Identity& id) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 8);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TLSServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(mu_);
          names_.push_back(name ? name : "");
        }
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(conn);
    }
  }

  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

class FetchTLSTest : public ::testing::Test {
 protected:
  FetchTLSTest() : server_(id_) {
    options_.address.blocked = [](const IP&) { return false; };
    options_.address.resolve = [](const std::string&) -> base::Result<std::vector<IP>> {
      return std::vector<IP>{IP{127, 0, 0, 1}};
    };
  }
  std::string url(const std::string& host) {
    return "https://" + host + ":" + std::to_string(server_.port()) + "/";
  }
  base::Result<std::string> fetch(const std::string& u) {
    return fetchHTTP(Request{*net::ParseURL(u), {{"User-Agent", "t"}}}, options_);
  }

  Identity id_;
  TLSServer server_;
  FetchOptions options_;
};

TEST_F(FetchTLSTest, TrustedCertificateForTheNameAndServerNameSent) {
  options_.extra_roots_pem = id_.pem;
  auto body = fetch(url("tls.test"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "secure");
  EXPECT_EQ(server_.names(), std::vector<std::string>{"tls.test"});
}

TEST_F(FetchTLSTest, IPAddressIsVerifiedWithoutServerName) {
  options_.extra_roots_pem = id_.pem;
  auto body = fetch(url("127.0.0.1"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(server_.names(), std::vector<std::string>{""});
}

TEST_F(FetchTLSTest, UntrustedCertificateFails) {
  auto body = fetch(url("tls.test"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            "Get \"" + url("tls.test") +
                "\": tls: failed to verify certificate: x509: self-signed certificate");
}

TEST_F(FetchTLSTest, CertificateForAnotherNameFails) {
  options_.extra_roots_pem = id_.pem;
  auto body = fetch(url("wrong.test"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            "Get \"" + url("wrong.test") + "\": tls: failed to verify certificate: x509: hostname mismatch");
}

}  // namespace
}  // namespace search
