#include "bridge/websocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/host_lookup.h"
#include "bridge/endpoint.h"
#include "net/address.h"
#include "net/tls.h"

namespace bridge {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The largest message taken from the endpoint. Nothing longer than one line
// of the child's input (64 KiB) can be passed on anyway; a larger message is
// answered with close 1009 and ends the session.
constexpr uint64_t kMaxMessageBytes = 1024 * 1024;

// How long the endpoint is given to close TCP after the close frames.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);

// TCP keepalive: a connection whose peer vanished (a suspended laptop, a
// dropped NAT entry) ends after 30s without traffic and three unanswered
// probes 10s apart. Data left unacknowledged ends it after the same minute,
// which keepalive alone would not (it probes only an idle connection).
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 3;
constexpr unsigned kUserTimeoutMillis = (kKeepIdleSeconds + kKeepIntervalSeconds * kKeepProbes) * 1000;

// Error texts in the words of Go's network stack ("connection refused",
// "EOF", "connection timed out"), as every error text the program shows is
// worded (the fetch's are too), so the bridge's log reads the same whatever
// failed. Asio and Beast texts never hold the URL; this keeps it that way.
std::string NetErrorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::operation_aborted) return "operation was canceled";
  if (ec == asio::error::timed_out) return "connection timed out";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The text of a close the endpoint sent, as Go WebSocket clients write it.
std::string CloseText(const websocket::close_reason& reason) {
  int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
  std::string text = "websocket: close " + std::to_string(code);
  switch (code) {
    case 1000: text += " (normal)"; break;
    case 1001: text += " (going away)"; break;
    case 1002: text += " (protocol error)"; break;
    case 1003: text += " (unsupported data)"; break;
    case 1005: text += " (no status)"; break;
    case 1006: text += " (abnormal closure)"; break;
    case 1007: text += " (invalid payload data)"; break;
    case 1008: text += " (policy violation)"; break;
    case 1009: text += " (message too big)"; break;
    case 1010: text += " (mandatory extension missing)"; break;
    case 1011: text += " (internal server error)"; break;
    case 1015: text += " (TLS handshake error)"; break;
    default: break;
  }
  if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
  return text;
}

void SetKeepAlive(int fd) {
  // Errors leave the connection as it was; it works without keepalive.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMillis, sizeof kUserTimeoutMillis);
}

// The connection's TCP socket. A type of its own, so that the end of a
// closing handshake goes through async_teardown below instead of Beast's,
// which waits without limit for the endpoint to close TCP.
class Socket : public tcp::socket {
 public:
  using tcp::socket::socket;
};

// Sends our FIN after the close frames, then reads and drops whatever the
// endpoint still sends until it closes TCP or kCloseGrace has passed, and
// closes the socket. Draining first means closing sends no reset that could
// overtake a close frame still on its way.
asio::awaitable<void> BoundedTeardown(Socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer grace(s.get_executor(), kCloseGrace);
  grace.async_wait([&s](error_code wec) {
    if (wec) return;  // cancelled: the teardown is over and `s` may be gone
    error_code ignored;
    s.cancel(ignored);
  });
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), kAwait);
    (void)n;
    if (rec) break;
  }
  grace.cancel();
  s.close(ec);
}

// Found by argument-dependent lookup from Beast's read and close operations.
// The teardown always succeeds: the WebSocket result (the close, or the
// protocol error that made Beast send one) is what the read reports.
template <class Handler>
void async_teardown(beast::role_type, Socket& s, Handler&& handler) {
  asio::co_spawn(s.get_executor(), BoundedTeardown(s),
                 [h = std::forward<Handler>(handler)](std::exception_ptr) mutable {
                   std::move(h)(error_code());
                 });
}

// Over TLS the same: no close_notify exchange, which a hostile endpoint could
// stall as well.
template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<Socket>& s, Handler&& handler) {
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Stream>
class BeastConnection final : public WsConnection {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, Socket>;

  explicit BeastConnection(asio::any_io_executor ex) : tls_(MakeContext()), ws_(MakeStream(ex)) {}

  asio::awaitable<base::Result<WsMessage>> Read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kAwait);
    (void)n;
    if (ec == websocket::error::closed) co_return base::Fail(CloseText(ws_.reason()));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      // The endpoint went away without a close frame.
      co_return base::Fail("websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    if (ec) co_return base::Fail(closed_ ? "use of closed network connection" : NetErrorText(ec));
    WsMessage m;
    m.type = ws_.got_text() ? kTextMessage : kBinaryMessage;
    m.payload = beast::buffers_to_string(buffer_.data());
    co_return m;
  }

  asio::awaitable<base::Result<void>> WriteText(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kAwait);
    (void)n;
    if (ec) co_return base::Fail(closed_ ? "use of closed network connection" : NetErrorText(ec));
    co_return base::Result<void>();
  }

  // Several messages leave in as few segments as the kernel can make: the
  // socket is corked while they are written, so the endpoint wakes once.
  asio::awaitable<base::Result<void>> WriteTexts(const std::vector<std::string>& texts) override {
    if (texts.size() == 1) co_return co_await WriteText(texts.front());
    int fd = beast::get_lowest_layer(ws_).native_handle();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    base::Result<void> r;
    for (const std::string& text : texts) {
      r = co_await WriteText(text);
      if (!r) break;
    }
    int off = 0;
    if (!closed_) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    co_return r;
  }

  void Close() override {
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  asio::awaitable<void> CloseWithCode(int code) override {
    // Beast reads on until the endpoint's answering close frame, which an
    // endpoint that floods us might never send among its messages.
    asio::steady_timer grace(ws_.get_executor(), kCloseGrace);
    grace.async_wait([this](error_code ec) {
      if (!ec) Close();  // cancelled: the close is over and we may be gone
    });
    auto [ec] = co_await ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code)), kAwait);
    (void)ec;  // the connection goes either way
    grace.cancel();
    Close();
  }

  // The dial; the caller's timer calls Close() to stop it.
  asio::awaitable<std::expected<void, DialFailure>> Dial(const EndpointAddress& a,
                                                         const std::vector<tcp::endpoint>& eps) {
    auto fail = [](std::string text) {
      return std::unexpected(DialFailure{base::Error(std::move(text)), ""});
    };
    error_code cec = co_await Connect(eps);
    if (cec) co_return fail("dial tcp " + net::JoinHostPort(a.host, a.port) + ": connect: " + NetErrorText(cec));
    // Each message goes out at once, as Go's TCP connections do by default.
    error_code nodelay_ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), nodelay_ignored);
    SetKeepAlive(beast::get_lowest_layer(ws_).native_handle());

    if constexpr (kTLS) {
      auto& tls_stream = ws_.next_layer();
      SSL* ssl = tls_stream.native_handle();
      net::VerifyPeerAs(ssl, a.host);
      auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAwait);
      if (hec) {
        if (auto failure = net::CertificateFailure(ssl)) co_return fail(std::move(*failure));
        co_return fail("tls: " + NetErrorText(hec));
      }
    }

    // No pings of our own and no read deadline: a quiet endpoint is fine, and
    // a vanished one is found by TCP keepalive.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);
    websocket::response_type res;
    auto [wec] = co_await ws_.async_handshake(res, a.host_header, a.target, kAwait);
    if (wec) {
      if (res.result_int() != 0) {
        std::string status = std::to_string(res.result_int());
        if (!res.reason().empty()) status += " " + std::string(res.reason());
        co_return std::unexpected(DialFailure{base::Error("websocket: bad handshake"), status,
                                              static_cast<int>(res.result_int())});
      }
      co_return fail(NetErrorText(wec));
    }
    co_return std::expected<void, DialFailure>();
  }

 private:
  // Only a TLS connection reads the trust store.
  static ssl::context MakeContext() {
    if constexpr (kTLS) {
      return net::NewTLSClientContext();
    } else {
      return ssl::context(ssl::context::tls_client);
    }
  }

  // Tries each address in turn as asio::async_connect does, but on sockets
  // made close-on-exec when they are created: asio opens its sockets without
  // the flag, and a child started while one is open would hold it. Stops at
  // the first address that connects, or when Close() is called.
  asio::awaitable<error_code> Connect(const std::vector<tcp::endpoint>& eps) {
    Socket& s = beast::get_lowest_layer(ws_);
    error_code last = asio::error::host_not_found;
    for (const tcp::endpoint& ep : eps) {
      if (closed_) co_return asio::error::operation_aborted;
      int fd = ::socket(ep.protocol().family(), ep.protocol().type() | SOCK_CLOEXEC,
                        ep.protocol().protocol());
      if (fd < 0) {
        last = error_code(errno, boost::system::system_category());
        continue;
      }
      error_code ec;
      s.assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        last = ec;
        continue;
      }
      auto [cec] = co_await s.async_connect(ep, kAwait);
      if (!cec) co_return error_code();
      last = cec;
      s.close(ec);
      if (cec == asio::error::operation_aborted) break;
    }
    co_return last;
  }

  websocket::stream<Stream> MakeStream(asio::any_io_executor ex) {
    if constexpr (kTLS) {
      return websocket::stream<Stream>(ex, tls_);
    } else {
      return websocket::stream<Stream>(ex);
    }
  }

  ssl::context tls_;  // before ws_: the TLS stream refers to it
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
};

// The error Asio's resolver gives for getaddrinfo's `code`, so that a
// failed lookup reads as it always has.
error_code LookupError(const base::HostAddresses& found) {
  switch (found.code) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return error_code(found.system_error, boost::system::system_category());
  }
}

// A lookup for the dial, shared by the lookup thread that runs it and the
// dial that waits for it on the io thread.
struct DialLookup {
  std::mutex mu;
  bool abandoned = false;  // written on the io thread only
  std::optional<base::HostAddresses> answer;
  asio::steady_timer* wake = nullptr;  // the dial's, used on the io thread while not abandoned
};

// Looks `a.host` up on a lookup thread (base/host_lookup.h) and waits until
// the answer comes, `deadline` passes (which sets `timed_out`) or the dial is
// cancelled; the lookup is abandoned in the last two cases, so that neither
// waits for a resolver that does not answer. The addresses come with the
// port of `a`.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, DialFailure>> LookUp(
    const EndpointAddress& a, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  auto fail = [&](const std::string& text) {
    return std::unexpected(DialFailure{base::Error("dial tcp: lookup " + a.host + ": " + text), ""});
  };
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, deadline);
  auto state = std::make_shared<DialLookup>();
  state->wake = &wake;
  auto ticket = base::StartLookup([state, ex, host = a.host] {
    base::HostAddresses found = base::SystemLookUp(host);
    std::lock_guard lock(state->mu);
    if (state->abandoned) return;
    state->answer = std::move(found);
    asio::post(ex, [state] {
      if (!state->abandoned) state->wake->cancel();
    });
  });
  if (!ticket) co_return fail(ticket.error().message());
  // Whichever way this frame ends, the lookup thread no longer reaches it.
  struct Abandon {
    std::shared_ptr<DialLookup> state;
    std::shared_ptr<base::LookupTicket> ticket;
    ~Abandon() {
      {
        std::lock_guard lock(state->mu);
        state->abandoned = true;
      }
      ticket->Abandon();
    }
  } abandon{state, *ticket};

  auto [ec] = co_await wake.async_wait(kAwait);
  std::optional<base::HostAddresses> found;
  {
    std::lock_guard lock(state->mu);
    found = std::move(state->answer);
  }
  if (!found) {
    timed_out = !ec;
    co_return fail(NetErrorText(ec ? asio::error::operation_aborted : asio::error::timed_out));
  }
  if (found->code != 0) co_return fail(NetErrorText(LookupError(*found)));
  std::vector<tcp::endpoint> eps;
  for (const sockaddr_storage& address : found->addresses) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), &address, address.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                    : sizeof(sockaddr_in));
    ep.port(a.port_number);
    eps.push_back(ep);
  }
  co_return eps;
}

template <class Stream>
asio::awaitable<std::expected<std::shared_ptr<WsConnection>, DialFailure>> DialAs(
    const EndpointAddress& a, std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<BeastConnection<Stream>>(ex);
  struct Flags {
    bool timed_out = false;
  };
  auto flags = std::make_shared<Flags>();
  const auto deadline_at = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer deadline(ex, deadline_at);
  // The handler holds its own references: it may run after this frame.
  deadline.async_wait([conn, flags](error_code ec) {
    if (ec) return;
    flags->timed_out = true;
    conn->Close();
  });
  auto finish = [&](std::expected<void, DialFailure> r)
      -> std::expected<std::shared_ptr<WsConnection>, DialFailure> {
    deadline.cancel();
    if (flags->timed_out) {
      return std::unexpected(
          DialFailure{base::Error("dial tcp " + net::JoinHostPort(a.host, a.port) + ": i/o timeout"), ""});
    }
    if (!r) return std::unexpected(std::move(r.error()));
    return std::shared_ptr<WsConnection>(conn);
  };

  // Cancelled, each step below ends at once, and awaiting anything after it
  // throws.
  bool lookup_timed_out = false;
  auto eps = co_await LookUp(a, deadline_at, lookup_timed_out);
  if (lookup_timed_out) flags->timed_out = true;
  if (!eps) co_return finish(std::unexpected(std::move(eps.error())));
  auto r = co_await conn->Dial(a, *eps);
  auto result = finish(std::move(r));
  if (!result) conn->Close();
  co_return result;
}

}  // namespace

asio::awaitable<void> WsConnection::CloseWithCode(int) {
  Close();
  co_return;
}

asio::awaitable<base::Result<void>> WsConnection::WriteTexts(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    auto r = co_await WriteText(text);
    if (!r) co_return r;
  }
  co_return base::Result<void>();
}

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, DialFailure>> dialWebSocket(
    const Endpoint& endpoint, std::chrono::steady_clock::duration timeout) {
  const base::Result<EndpointAddress>& address = endpoint.address;
  if (!address) {
    co_return std::unexpected(DialFailure{address.error(), "", 0, /*unusable_url=*/true});
  }
  if (address->secure) {
    co_return co_await DialAs<ssl::stream<Socket>>(*address, timeout);
  }
  co_return co_await DialAs<Socket>(*address, timeout);
}

}  // namespace bridge
