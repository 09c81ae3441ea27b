#include "search/fetch.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/quote.h"
#include "base/utf8.h"
#include "net/address.h"
#include "net/tls.h"
#include "search/fetch_guard.h"

namespace search {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::string_view kHeaderTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
constexpr std::string_view kCanceled = "context canceled";
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr int kMaxRedirects = 4;
constexpr std::string_view kPageUserAgent = "tovrik-mcp/1.0";
constexpr size_t kChunkBytes = 64 * 1024;

// A failure of one request: `exchange` failures are reported in the form
// Get "URL": cause, the others (status, content type, body) bare.
struct Failure {
  std::string message;
  bool exchange = true;
};

template <class T>
using Outcome = std::expected<T, Failure>;

struct Response {
  int status = 0;
  std::string status_text;
  std::string location;  // set only for a redirect to follow
  std::string body;
};

// What is left to read for the answer under way.
struct ReadBudget {
  size_t left = 0;
  bool spent = false;  // a read went past it and failed
};

struct Exchange {
  const Request& request;
  const FetchOptions& options;
  bool check_content_type;
  LookupLimit limit;  // the deadline and the stop, for the lookups
  net::URL at;        // the URL of the request under way
  std::unique_ptr<asio::ssl::context> tls{};  // made by the first https request
  // The connection of the request under way, which the deadline closes.
  beast::tcp_stream* live = nullptr;
  bool timed_out = false;  // the deadline has passed
  ReadBudget budget{};     // of the answer under way
};

// Makes `stream` the connection the deadline closes while it lives, and
// starts the answer's budget.
class LiveConnection {
 public:
  LiveConnection(Exchange& ex, beast::tcp_stream& stream) : ex_(ex) {
    ex_.live = &stream;
    ex_.budget = ReadBudget{ex_.options.max_response_bytes};
  }
  ~LiveConnection() { ex_.live = nullptr; }
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

 private:
  Exchange& ex_;
};

// The stream `Next` with every read counted against a ReadBudget: a read
// that would go past it fails. It holds both by reference, and serves as the
// next layer of a TLS stream, so over https the TLS records count too.
template <class Next>
class Metered {
 public:
  using executor_type = typename Next::executor_type;
  // What a TLS stream built on this one asks for.
  using lowest_layer_type = typename Next::socket_type;

  Metered(Next& next, ReadBudget& budget) : next_(&next), budget_(&budget) {}

  executor_type get_executor() { return next_->get_executor(); }
  lowest_layer_type& lowest_layer() { return next_->socket(); }
  const lowest_layer_type& lowest_layer() const { return next_->socket(); }

  // Reads into the first buffer of `buffers` that has room, as a read may.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (it->size() > 0) {
        into = *it;
        break;
      }
    }
    return asio::async_compose<Token, void(error_code, size_t)>(ReadOp{next_, budget_, into}, token,
                                                                *next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Asks for one byte more than is left: a read that gets it has gone past.
  struct ReadOp {
    Next* next;
    ReadBudget* budget;
    asio::mutable_buffer into;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      if (!started) {
        started = true;
        size_t ask = budget->left == SIZE_MAX ? budget->left : budget->left + 1;
        next->async_read_some(asio::buffer(into, ask), std::move(self));
        return;
      }
      if (n > budget->left) {
        budget->left = 0;
        budget->spent = true;
        self.complete(asio::error::message_size, 0);
        return;
      }
      budget->left -= n;
      self.complete(ec, n);
    }
  };

  Next* next_;
  ReadBudget* budget_;
};

auto OnError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL as exchange errors show it: a password is masked.
std::string Shown(const net::URL& url) {
  net::URL copy = url;
  if (size_t colon = copy.userinfo.find(':'); colon != std::string::npos) {
    copy.userinfo = copy.userinfo.substr(0, colon) + ":***";
  }
  return copy.String();
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The reason phrase exactly as received: the header's reason() puts a
// stock phrase in place of an empty one.
struct ReasonAccess : http::fields {
  static std::string_view Of(const http::fields& f) {
    return (f.*(&ReasonAccess::get_reason_impl))();
  }
};

std::string IOError(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  return LowerFirst(ec.message());
}

// Why the connection failed when the bound on the answer or the deadline
// ended it (the deadline closes it, so the operation under way fails with
// whatever the close gave); nothing otherwise.
std::optional<std::string> Ended(const Exchange& ex, bool in_body) {
  if (ex.budget.spent) {
    return "response exceeded " + std::to_string(ex.options.max_response_bytes) + " bytes";
  }
  if (ex.timed_out) return std::string(in_body ? kBodyTimeout : kHeaderTimeout);
  return std::nullopt;
}

// The failure of a read or write of the request or its answer; those of the
// body are reported bare.
Failure TalkFailure(const Exchange& ex, const error_code& ec, bool in_body) {
  return Failure{Ended(ex, in_body).value_or(IOError(ec)), !in_body};
}

// Sends the GET for `url` on a connected stream and reads the answer; the
// body only when the answer is final and acceptable.
template <class Stream>
asio::awaitable<Outcome<Response>> Talk(Stream& stream, Exchange& ex, const net::URL& url,
                                         const std::string& referer) {
  error_code ec;
  http::request<http::empty_body> req{http::verb::get, url.RequestURI(), 11};
  req.set(http::field::host, url.host);
  for (const auto& [name, value] : ex.request.headers) req.insert(name, value);
  if (!referer.empty()) req.set(http::field::referer, referer);
  co_await http::async_write(stream, req, OnError(ec));
  if (ec) co_return std::unexpected(TalkFailure(ex, ec, false));

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, *parser, OnError(ec));
    if (ec) co_return std::unexpected(TalkFailure(ex, ec, false));
    int status = parser->get().result_int();
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  auto& head = parser->get();
  Response res;
  res.status = head.result_int();
  // The status line after the version, as received ("404 Not Found").
  res.status_text = std::to_string(res.status) + " " + std::string(ReasonAccess::Of(head));
  if (IsRedirect(res.status)) {
    auto location = head.find(http::field::location);
    if (location != head.end() && !location->value().empty()) {
      res.location = std::string(location->value());
      co_return res;
    }
  }
  if (res.status < 200 || res.status > 299) {
    co_return std::unexpected(Failure{"website returned " + res.status_text, false});
  }
  if (ex.check_content_type) {
    std::string type(head[http::field::content_type]);
    std::string lower = base::ToLowerASCII(type);
    if (!lower.empty() && lower.find("text/html") == std::string::npos &&
        lower.find("text/plain") == std::string::npos) {
      co_return std::unexpected(Failure{"unsupported content type " + base::Quote(type), false});
    }
  }

  // Read in pieces and stop at the cap, whatever the framing of the body.
  auto chunk = std::make_unique<char[]>(kChunkBytes);
  while (!parser->is_done() && res.body.size() < kMaxBodyBytes) {
    parser->get().body().data = chunk.get();
    parser->get().body().size = kChunkBytes;
    co_await http::async_read(stream, buffer, *parser, OnError(ec));
    if (ec == http::error::need_buffer) ec = {};
    size_t got = kChunkBytes - parser->get().body().size;
    res.body.append(chunk.get(), std::min(got, kMaxBodyBytes - res.body.size()));
    if (ec) co_return std::unexpected(TalkFailure(ex, ec, true));
  }
  co_return res;
}

std::string TLSError(SSL* ssl, const error_code& ec) {
  if (auto failure = net::CertificateFailure(ssl)) return *failure;
  return "tls: " + LowerFirst(ec.message());
}

// Opens `socket` for `protocol` close-on-exec, which asio's own open does not
// do: a child the program starts while the fetch runs (herdr, git) must not
// hold the connection.
error_code OpenCloseOnExec(tcp::socket& socket, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// One request: connect to the checked addresses of `url` in order, speak TLS
// for https, and talk.
asio::awaitable<Outcome<Response>> Hop(Exchange& ex, const net::URL& url,
                                       const std::vector<net::IP>& ips, const std::string& referer) {
  bool https = url.scheme == "https";
  uint16_t port = https ? 443 : 80;
  if (std::string p = url.Port(); !p.empty()) {
    auto n = net::PortNumber(p);
    if (!n) co_return std::unexpected(Failure{n.error().message()});
    port = *n;
  }

  error_code ec;
  std::string first_failure;  // of the first address that failed
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  LiveConnection live(ex, stream);
  bool connected = false;
  for (const net::IP& ip : ips) {
    if (ex.timed_out) co_return std::unexpected(Failure{std::string(kHeaderTimeout)});
    tcp::endpoint endpoint(ip, port);
    std::string address = net::JoinHostPort(net::AddressText(ip), std::to_string(port));
    if (error_code open = OpenCloseOnExec(stream.socket(), endpoint.protocol())) {
      if (first_failure.empty()) {
        first_failure = "dial tcp " + address + ": socket: " + LowerFirst(open.message());
      }
      continue;
    }
    co_await stream.async_connect(endpoint, OnError(ec));
    if (!ec) {
      connected = true;
      break;
    }
    if (ex.timed_out) co_return std::unexpected(Failure{std::string(kHeaderTimeout)});
    if (first_failure.empty()) {
      first_failure = "dial tcp " + address + ": connect: " + LowerFirst(ec.message());
    }
    error_code ignored;
    stream.socket().close(ignored);
  }
  if (!connected) co_return std::unexpected(Failure{first_failure});
  Metered<beast::tcp_stream> metered(stream, ex.budget);
  if (!https) co_return co_await Talk(metered, ex, url, referer);

  if (!ex.tls) {
    ex.tls = std::make_unique<asio::ssl::context>(net::NewTLSClientContext());
    if (!ex.options.extra_roots_pem.empty()) {
      ex.tls->add_certificate_authority(asio::buffer(ex.options.extra_roots_pem), ec);
    }
  }
  beast::ssl_stream<Metered<beast::tcp_stream>> tls(metered, *ex.tls);
  SSL* ssl = tls.native_handle();
  net::VerifyPeerAs(ssl, url.Hostname());
  co_await tls.async_handshake(asio::ssl::stream_base::client, OnError(ec));
  if (ec) co_return std::unexpected(Failure{Ended(ex, false).value_or(TLSError(ssl, ec))});
  co_return co_await Talk(tls, ex, url, referer);
}

base::Error ExchangeError(std::string_view url, const std::string& cause) {
  return base::Error::Wrap("Get " + base::Quote(url) + ": " + cause, base::Error(cause));
}

// Whether the check of a URL failed because its lookup was cut short; the
// fetch then reports its deadline or its stop in its own words.
bool LookupCut(const base::Error& e) { return e.Is(&kLookupTimedOut) || e.Is(&kLookupStopped); }

std::string LookupCutCause(const base::Error& e) {
  return std::string(e.Is(&kLookupStopped) ? kCanceled : kHeaderTimeout);
}

// Follows the chain of redirects from the request's URL, whose addresses
// were already checked.
asio::awaitable<std::expected<Page, base::Error>> Run(Exchange& ex, std::vector<net::IP> ips) {
  net::URL& current = ex.at;
  std::string referer;
  for (int requests = 1;; ++requests) {
    auto res = co_await Hop(ex, current, ips, referer);
    if (!res) {
      if (!res.error().exchange) co_return std::unexpected(base::Error(res.error().message));
      co_return std::unexpected(ExchangeError(Shown(current), res.error().message));
    }
    if (res->location.empty()) {
      co_return Page{current, std::move(res->body), res->status, res->status_text};
    }
    const std::string& location = res->location;
    auto ref = net::ParseURL(location);
    base::Result<net::URL> next = ref ? net::ResolveReference(current, *ref)
                                      : base::Fail(net::ParseError(location, ref.error()));
    if (!next) {
      co_return std::unexpected(ExchangeError(
          Shown(current), "failed to parse Location header " + base::Quote(location) + ": " +
                              next.error().message()));
    }
    if (requests >= kMaxRedirects + 1) {
      co_return std::unexpected(ExchangeError(location, "too many redirects"));
    }
    auto checked = validatePublicHTTPURL(&*next, ex.options.address, ex.limit);
    if (!checked) {
      const base::Error& e = checked.error();
      co_return std::unexpected(ExchangeError(location, LookupCut(e) ? LookupCutCause(e) : e.message()));
    }
    // As browsers do, name the page that redirected unless that would move
    // an https address into plain http.
    referer.clear();
    if (!(current.scheme == "https" && next->scheme == "http")) {
      net::URL from = current;
      from.userinfo.clear();
      from.has_userinfo = false;
      referer = from.String();
    }
    current = std::move(*next);
    ips = std::move(*checked);
  }
}

base::Result<Page> Fetch(const Request& request, const FetchOptions& options,
                         bool check_content_type) {
  const Clock::time_point deadline = Clock::now() + options.timeout;
  Exchange ex{.request = request,
              .options = options,
              .check_content_type = check_content_type,
              .limit = LookupLimit{deadline, options.stop},
              .at = request.url};
  auto ips = validatePublicHTTPURL(&request.url, options.address, ex.limit);
  if (!ips) {
    if (LookupCut(ips.error())) {
      return base::Fail(ExchangeError(Shown(request.url), LookupCutCause(ips.error())));
    }
    return base::Fail(ips.error());
  }
  std::optional<std::expected<Page, base::Error>> out;
  try {
    // A stop request leaves the loop wherever the fetch waits; what it was
    // doing is torn down (its sockets closed) with the loop, here.
    asio::io_context ioc;
    std::stop_callback stop_fetch(options.stop, [&ioc] { ioc.stop(); });
    // The deadline closes the connection under way, whatever arrives on it;
    // the operation that then fails reports the deadline. (A timeout of the
    // stream itself would not do: a read that finds data waiting completes
    // before its timer can fire, so a server that keeps sending outlasts it.)
    asio::steady_timer expiry(ioc, deadline);
    expiry.async_wait([&ex](const error_code& ec) {
      if (ec) return;
      ex.timed_out = true;
      if (ex.live != nullptr) ex.live->close();
    });
    asio::co_spawn(ioc, Run(ex, std::move(*ips)),
                   [&](std::exception_ptr error, std::expected<Page, base::Error> result) {
                     expiry.cancel();
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         out = std::unexpected(ExchangeError(Shown(request.url), e.what()));
                       } catch (...) {
                         out = std::unexpected(ExchangeError(Shown(request.url), "unknown failure"));
                       }
                     } else {
                       out = std::move(result);
                     }
                   });
    ioc.run();
  } catch (const std::exception& e) {
    return base::Fail(ExchangeError(Shown(request.url), e.what()));
  }
  if (out) return std::move(*out);
  if (options.stop.stop_requested()) {
    return base::Fail(ExchangeError(Shown(ex.at), std::string(kCanceled)));
  }
  return base::Fail(ExchangeError(Shown(request.url), "no answer"));
}

}  // namespace

base::Result<Page> fetchHTTP(const Request& request, const FetchOptions& options) {
  return Fetch(request, options, false);
}

base::Result<Page> fetchPage(const net::URL& url, const FetchOptions& options) {
  Request request{url, {{"User-Agent", std::string(kPageUserAgent)}}};
  return Fetch(request, options, true);
}

}  // namespace search
