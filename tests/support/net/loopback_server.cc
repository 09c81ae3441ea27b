#include "support/net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

namespace testkit {
namespace {

constexpr int kWaitMillis = 5000;

// Waits until `fd` can be read. False on the time limit or when `stop_fd`
// became readable first.
bool WaitReadable(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  if (::poll(p, 2, kWaitMillis) <= 0) return false;
  return (p[1].revents & POLLIN) == 0;
}

Received ParseHead(std::string head) {
  Received r;
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string h = head.substr(pos, end - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = h.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    pos = end + 2;
  }
  r.head = std::move(head);
  return r;
}

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string AcceptKey(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

std::string Response(std::string_view status, std::string_view body, std::string_view headers) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

std::string FrameBytes(int opcode, std::string_view payload, int first_bits) {
  std::string out(1, static_cast<char>(first_bits | opcode));
  size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out.append(payload);
}

TLSIdentity::TLSIdentity(const char* names) {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("loopback test"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, names},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert_, key_, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  pem_.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
}

TLSIdentity::~TLSIdentity() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

long Connection::ReadSome(char* buf, size_t max) {
  if (!buffered_.empty()) {
    size_t n = std::min(max, buffered_.size());
    buffered_.copy(buf, n);
    buffered_.erase(0, n);
    return static_cast<long>(n);
  }
  if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && !WaitReadable(fd_, stop_fd_)) return -1;
  if (ssl_ == nullptr) return ::recv(fd_, buf, max, 0);
  int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(max, 1 << 20)));
  if (n > 0) return n;
  return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ssl_ != nullptr
                 ? SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)))
                 : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> Connection::Read(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    long got = ReadSome(out.data() + done, n - done);
    if (got <= 0) return std::nullopt;
    done += static_cast<size_t>(got);
  }
  return out;
}

bool Connection::WaitForEnd() {
  char sink[4096];
  for (;;) {
    long n = ReadSome(sink, sizeof sink);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

bool Connection::AcceptWebSocket(const Received& request) {
  return Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
              AcceptKey(request.header("sec-websocket-key")) + "\r\n\r\n");
}

std::optional<Connection::Frame> Connection::ReadFrame() {
  auto head = Read(2);
  if (!head) return std::nullopt;
  Frame frame;
  frame.opcode = (*head)[0] & 0x0f;
  bool masked = ((*head)[1] & 0x80) != 0;
  uint64_t size = (*head)[1] & 0x7f;
  if (size >= 126) {
    auto ext = Read(size == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    size = 0;
    for (char c : *ext) size = size << 8 | static_cast<unsigned char>(c);
  }
  std::string mask(4, '\0');
  if (masked) {
    auto m = Read(4);
    if (!m) return std::nullopt;
    mask = *m;
  }
  auto payload = Read(size);
  if (!payload) return std::nullopt;
  for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask[i % 4];
  frame.payload = std::move(*payload);
  return frame;
}

bool Connection::CloseWebSocket(int code) {
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  if (!Send(FrameBytes(8, body))) return false;
  for (;;) {
    auto frame = ReadFrame();
    if (!frame) return false;
    if (frame->opcode == 8) return true;
  }
}

LoopbackServer::LoopbackServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), address_(options.address), read_head_(options.read_head) {
  if (options.tls != nullptr) {
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_, options.tls->cert());
    SSL_CTX_use_PrivateKey(tls_, options.tls->key());
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, options.address, &sin.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  socklen_t len = sizeof sin;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
  port_ = ntohs(sin.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

LoopbackServer::~LoopbackServer() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_fd_);
  SSL_CTX_free(tls_);
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_ != nullptr ? "https://" : "http://") + hostPort() + std::string(path);
}

std::vector<Received> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> LoopbackServer::serverNames() const {
  std::lock_guard lock(mu_);
  return server_names_;
}

size_t LoopbackServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool LoopbackServer::WaitHandled(size_t n) {
  std::unique_lock lock(mu_);
  return handled_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= n; });
}

void LoopbackServer::Loop() {
  // A write to a TLS peer that went away raises SIGPIPE in the writing
  // thread; blocked here, it never reaches the test program.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    Serve(fd);
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      ++handled_;
    }
    handled_cv_.notify_all();
  }
}

void LoopbackServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    timeval tv{kWaitMillis / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    int accepted = SSL_accept(ssl);
    // The name arrives with the client's first message, so it is known
    // even when the client then refuses the certificate.
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mu_);
      server_names_.push_back(name != nullptr ? name : "");
    }
    if (accepted != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  Connection conn(fd, ssl, stop_fd_, "");
  if (!read_head_) {
    handler_(Received{}, conn);
  } else {
    ServeRequest(conn);
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

void LoopbackServer::ServeRequest(Connection& conn) {
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    long n = conn.ReadSome(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  if (end != std::string::npos) {
    conn.buffered_ = head.substr(end + 4);
    head.resize(end + 4);
    Received r = ParseHead(std::move(head));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    handler_(r, conn);
  }
}

}  // namespace testkit
