#include "net/address.h"

#include <array>
#include <charconv>

namespace net {
namespace {

namespace ip = boost::asio::ip;

// One IPv6 group (bytes `i` and `i + 1`) in lower-case hex without leading
// zeros.
std::string HexGroup(const ip::address_v6::bytes_type& b, size_t i) {
  std::array<char, 4> buf;
  auto end = std::to_chars(buf.data(), buf.data() + buf.size(), b[i] << 8 | b[i + 1], 16).ptr;
  return std::string(buf.data(), end);
}

}  // namespace

std::string AddressText(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  std::string text = v6.to_string();
  // inet_ntop, under to_string, writes an address of six zero groups and a
  // non-zero seventh the old IPv4-compatible way ("::1.2.3.4"); RFC 5952
  // keeps hex groups there ("::102:304").
  if (text.find('.') != std::string::npos) {
    ip::address_v6::bytes_type b = v6.to_bytes();
    text = "::" + HexGroup(b, 12) + ":" + HexGroup(b, 14);
  }
  return text;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace net
