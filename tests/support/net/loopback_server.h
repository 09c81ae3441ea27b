// A server on a loopback address for the tests of the fetch and of the
// bridge's WebSocket dial: HTTP, the same over TLS with a certificate made
// here, and the WebSocket upgrade. It accepts connections on a thread of its
// own, one at a time, reads and records each request head, and hands the
// connection to a handler that writes whatever bytes the test wants: slowly,
// malformed, a WebSocket frame the protocol forbids, or nothing at all.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit {

// A request head as the server read it.
struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string head;                            // as received, with its blank line

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// "HTTP/1.1 STATUS" with the headers given, a Content-Length for `body` and
// "Connection: close".
std::string Response(std::string_view status, std::string_view body,
                     std::string_view headers = "Content-Type: text/html\r\n");

// One unmasked WebSocket frame as a server sends it; `first_bits` are FIN and
// the reserved bits, put together with `opcode` in the first byte.
std::string FrameBytes(int opcode, std::string_view payload, int first_bits = 0x80);

// A self-signed certificate, its own authority, for the names given in
// subjectAltName form ("DNS:tls.test,IP:127.0.0.1"), and its key.
class TLSIdentity {
 public:
  explicit TLSIdentity(const char* names = "DNS:tls.test,IP:127.0.0.1");
  ~TLSIdentity();
  TLSIdentity(const TLSIdentity&) = delete;
  TLSIdentity& operator=(const TLSIdentity&) = delete;

  const std::string& pem() const { return pem_; }  // the certificate, to trust
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string pem_;
};

// One accepted connection, plain or TLS. Every wait ends after five seconds
// or when the server stops, so a client that hangs fails its test instead of
// stalling it.
class Connection {
 public:
  // Writes all of `bytes`; false when the peer went away.
  bool Send(std::string_view bytes);
  // Exactly `n` bytes, or nothing on an end, an error or the time limit.
  std::optional<std::string> Read(size_t n);
  // Reads and drops until the peer ends its side. True on a clean end of
  // stream; false on a reset, the time limit or the server stopping.
  bool WaitForEnd();

  // Answers the upgrade request `request` with 101 Switching Protocols.
  bool AcceptWebSocket(const Received& request);
  struct Frame {
    int opcode = 0;
    std::string payload;  // unmasked
  };
  // The next frame from the client; nothing when none could be read whole.
  std::optional<Frame> ReadFrame();
  // Closes the WebSocket as a well-behaved endpoint does: a close frame with
  // `code`, then the client's frames read until its answering close frame.
  bool CloseWebSocket(int code = 1000);

 private:
  friend class LoopbackServer;
  Connection(int fd, SSL* ssl, int stop_fd, std::string buffered)
      : fd_(fd), ssl_(ssl), stop_fd_(stop_fd), buffered_(std::move(buffered)) {}
  // Up to `max` bytes into `buf`: > 0 read, 0 end of stream, < 0 failure.
  long ReadSome(char* buf, size_t max);

  int fd_;
  SSL* ssl_;  // null for plain TCP
  int stop_fd_;
  std::string buffered_;  // read past the request head
};

struct ServerOptions {
  const char* address = "127.0.0.1";
  const TLSIdentity* tls = nullptr;  // speaks TLS with this identity when set
  // When false, the handler gets each connection as accepted, with an empty
  // request, and reads what the client sends itself.
  bool read_head = true;
};

class LoopbackServer {
 public:
  // Answers one request; the connection is closed when it returns.
  using Handler = std::function<void(const Received&, Connection&)>;

  explicit LoopbackServer(Handler handler, ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // "ADDRESS:PORT".
  std::string hostPort() const { return address_ + ":" + std::to_string(port_); }
  // "http://ADDRESS:PORT" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::vector<Received> requests() const;
  // The server name each TLS client sent ("" for none), in order.
  std::vector<std::string> serverNames() const;
  // Connections accepted so far.
  size_t connections() const;
  // Waits until `n` connections have been handled to their end; false after
  // ten seconds. What a handler wrote before then can be read safely after.
  bool WaitHandled(size_t n);

 private:
  void Loop();
  void Serve(int fd);
  // Reads a request head from `conn`, records it and hands both to the
  // handler.
  void ServeRequest(Connection& conn);

  Handler handler_;
  std::string address_;
  bool read_head_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable once the server stops
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable handled_cv_;
  std::vector<Received> requests_;
  std::vector<std::string> server_names_;
  size_t connections_ = 0;
  size_t handled_ = 0;
  std::thread thread_;
};

}  // namespace testkit
