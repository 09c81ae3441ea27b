#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>

namespace net {
namespace {

namespace ip = boost::asio::ip;

using V4Bytes = ip::address_v4::bytes_type;
using V6Bytes = ip::address_v6::bytes_type;

// One IPv6 group (bytes `i` and `i + 1`) in lower-case hex without leading
// zeros.
std::string HexGroup(const V6Bytes& b, size_t i) {
  std::array<char, 4> buf;
  auto end = std::to_chars(buf.data(), buf.data() + buf.size(), b[i] << 8 | b[i + 1], 16).ptr;
  return std::string(buf.data(), end);
}

bool IsMapped(const V6Bytes& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

bool BlockedIPv4(const V4Bytes& b) {
  if (b[0] == 0) return true;                                      // "this network", 0.0.0.0/8
  if (b[0] == 127) return true;                                    // loopback
  if (b[0] == 10) return true;                                     // private
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;             // private
  if (b[0] == 192 && b[1] == 168) return true;                     // private
  if (b[0] == 169 && b[1] == 254) return true;                     // link-local
  if (b[0] >= 224) return true;  // multicast 224.0.0.0/4, reserved 240.0.0.0/4, broadcast
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return true;       // shared address space
  if (b[0] == 192 && b[1] == 0 && b[2] == 0) return true;          // protocol assignments
  if (b[0] == 198 && (b[1] & 0xfe) == 18) return true;             // benchmarking 198.18.0.0/15
  return false;
}

bool StartsWith(const V6Bytes& b, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t p : prefix) {
    if (b[i++] != p) return false;
  }
  return true;
}

// The IPv4 address a transition form of IPv6 carries, where the packet may
// end up: IPv4-mapped ::ffff:a.b.c.d, IPv4-compatible ::a.b.c.d, NAT64
// 64:ff9b::/96 and 64:ff9b:1::/48 (RFC 6052; the /48 form skips the reserved
// byte 8), 6to4 2002::/16, and the Teredo client 2001::/32 (the last four
// bytes, inverted).
std::optional<V4Bytes> EmbeddedIPv4(const V6Bytes& b) {
  if (IsMapped(b) || StartsWith(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return V4Bytes{b[12], b[13], b[14], b[15]};
  }
  if (StartsWith(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return V4Bytes{b[12], b[13], b[14], b[15]};
  }
  if (StartsWith(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return V4Bytes{b[6], b[7], b[9], b[10]};
  if (StartsWith(b, {0x20, 0x02})) return V4Bytes{b[2], b[3], b[4], b[5]};
  if (StartsWith(b, {0x20, 0x01, 0x00, 0x00})) {
    return V4Bytes{static_cast<uint8_t>(b[12] ^ 0xff), static_cast<uint8_t>(b[13] ^ 0xff),
                   static_cast<uint8_t>(b[14] ^ 0xff), static_cast<uint8_t>(b[15] ^ 0xff)};
  }
  return std::nullopt;
}

bool BlockedIPv6(const V6Bytes& b) {
  bool zero_to_14 = true;
  for (int i = 0; i < 15; ++i) zero_to_14 = zero_to_14 && b[i] == 0;
  if (zero_to_14 && (b[15] == 1 || b[15] == 0)) return true;  // loopback, unspecified
  if ((b[0] & 0xfe) == 0xfc) return true;                     // private fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;     // link-local fe80::/10
  if (b[0] == 0xff) return true;                              // multicast
  if (auto v4 = EmbeddedIPv4(b)) return BlockedIPv4(*v4);
  return false;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton, unlike asio's parser, takes no zone: a host written with one
  // is a name to look up.
  std::string s(text);
  V6Bytes b;
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) {
    return IP(ip::address_v4(V4Bytes{b[0], b[1], b[2], b[3]}));
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return IP(ip::address_v6(b));
  return std::nullopt;
}

std::string AddressText(const IP& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  std::string text = v6.to_string();
  // inet_ntop, under to_string, writes an address of six zero groups and a
  // non-zero seventh the old IPv4-compatible way ("::1.2.3.4"); RFC 5952
  // keeps hex groups there ("::102:304").
  if (text.find('.') != std::string::npos) {
    V6Bytes b = v6.to_bytes();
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

bool blockedHTTPIP(const IP* ip) {
  if (ip == nullptr) return true;
  if (ip->is_v4()) return BlockedIPv4(ip->to_v4().to_bytes());
  V6Bytes b = ip->to_v6().to_bytes();
  if (IsMapped(b)) return BlockedIPv4(V4Bytes{b[12], b[13], b[14], b[15]});
  return BlockedIPv6(b);
}

bool ReachesOwnAddress(const IP& ip, const std::vector<IP>& own) {
  if (std::find(own.begin(), own.end(), ip) != own.end()) return true;
  if (!ip.is_v6()) return false;
  std::optional<V4Bytes> v4 = EmbeddedIPv4(ip.to_v6().to_bytes());
  return v4 && std::find(own.begin(), own.end(), IP(ip::address_v4(*v4))) != own.end();
}

}  // namespace net
