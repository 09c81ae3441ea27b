// Any bytes as the endpoint URL (from --ws or the keyring): the check never
// crashes, refuses with one of its fixed texts, never a piece of the URL
// (the token must not reach a log line); a URL it takes is taken again as
// the same URL with the same dial (when escaping left it short enough), and a dial that cannot use it names only
// the port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "bridge/endpoint.h"

namespace {

const std::set<std::string, std::less<>> kRefusals = {
    "missing XiaoZhi MCP URL; run tovrik-mcp xiaozhi-store-url or pass --ws",
    "XiaoZhi MCP URL is longer than 8 KiB",
    "XiaoZhi MCP URL must start with ws:// or wss://",
    "XiaoZhi MCP URL must be the full Android app URL including token",
    "net/url: invalid control character in URL",
    "missing protocol scheme",
    "net/url: invalid userinfo",
    "missing ']' in host",
    "invalid port after host",
    "invalid character in host name",
    "invalid URL escape",
    "invalid character in URL",
};

// "malformed ws or wss URL", or "dial tcp: address PORT: invalid port" with
// PORT all digits.
bool IsDialRefusal(std::string_view text) {
  if (text == "malformed ws or wss URL") return true;
  constexpr std::string_view kHead = "dial tcp: address ", kTail = ": invalid port";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return false;
  std::string_view port = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  if (port.empty()) return false;
  for (char c : port) {
    if (!base::IsAsciiDigit(c)) return false;
  }
  return true;
}

bool SameDial(const base::Result<bridge::EndpointAddress>& a,
              const base::Result<bridge::EndpointAddress>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message() == b.error().message();
  return a->secure == b->secure && a->host == b->host && a->port == b->port &&
         a->host_header == b->host_header && a->target == b->target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto endpoint = bridge::xiaoZhiEndpoint(raw);
  if (!endpoint) {
    if (!kRefusals.contains(endpoint.error().message())) abort();
    return 0;
  }
  if (!endpoint->address && !IsDialRefusal(endpoint->address.error().message())) abort();
  if (endpoint->address && !endpoint->address->target.starts_with('/')) abort();
  // Escaping may take the text past the length the check takes.
  if (endpoint->url.size() > bridge::kMaxEndpointURLBytes) return 0;
  auto again = bridge::xiaoZhiEndpoint(endpoint->url);
  if (!again || again->url != endpoint->url || !SameDial(again->address, endpoint->address)) abort();
  return 0;
}
