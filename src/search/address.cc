/*
 * Decides which hosts an HTTP fetch may reach. A URL passes through scheme and name checks, then
 * its host becomes a list of addresses, read directly from a literal or obtained from the policy's
 * resolver, and one blocked address refuses the URL. Addresses are byte vectors in network order,
 * 4 bytes for IPv4 and 16 for IPv6, and the range checks rely on those lengths. The caller gets
 * back the addresses that were checked; a new lookup of the name could give different ones.
 */
#include "search/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <initializer_list>

#include "base/quote.h"
#include "base/utf8.h"
#include "net/address.h"

namespace search {
namespace {

// True for ::ffff:a.b.c.d, that is ten zero bytes, two of 0xff, then the IPv4 address.
bool IsMapped(const IP& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Reads up to three of the four bytes at `b`, first byte most significant; callers pass the start
// of an IPv4 address, even one inside a longer IPv6 address.
bool BlockedIPv4(const uint8_t* b) {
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

// Does not check lengths: `ip` must have at least as many bytes as `prefix`.
bool StartsWith(const IP& ip, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t b : prefix) {
    if (ip[i++] != b) return false;
  }
  return true;
}

// The IPv4 address a transition form of IPv6 carries, where the packet may
// end up: IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::/96 and 64:ff9b:1::/48
// (RFC 6052; the /48 form skips the reserved byte 8), 6to4 2002::/16, and the
// Teredo client 2001::/32 (the last four bytes, inverted).
std::optional<std::array<uint8_t, 4>> EmbeddedIPv4(const IP& ip) {
  // This also matches :: and ::1, which BlockedIPv6 has already refused by the time it asks.
  if (StartsWith(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  if (StartsWith(ip, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  if (StartsWith(ip, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    return std::array<uint8_t, 4>{ip[6], ip[7], ip[9], ip[10]};
  }
  if (StartsWith(ip, {0x20, 0x02})) return std::array<uint8_t, 4>{ip[2], ip[3], ip[4], ip[5]};
  if (StartsWith(ip, {0x20, 0x01, 0x00, 0x00})) {
    // The bytes 80 ff ff fe, for example, turn back into 127.0.0.1.
    return std::array<uint8_t, 4>{static_cast<uint8_t>(ip[12] ^ 0xff),
                                  static_cast<uint8_t>(ip[13] ^ 0xff),
                                  static_cast<uint8_t>(ip[14] ^ 0xff),
                                  static_cast<uint8_t>(ip[15] ^ 0xff)};
  }
  return std::nullopt;
}

// Needs 16 bytes. IPv6's own ranges come first; what remains is judged by the IPv4 address it
// carries, if it has one, so 2002:7f00:1:: is blocked as 127.0.0.1.
bool BlockedIPv6(const IP& ip) {
  bool zero_to_14 = true;
  for (int i = 0; i < 15; ++i) zero_to_14 = zero_to_14 && ip[i] == 0;
  if (zero_to_14 && (ip[15] == 1 || ip[15] == 0)) return true;  // loopback, unspecified
  if ((ip[0] & 0xfe) == 0xfc) return true;                      // private fc00::/7
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;     // link-local fe80::/10
  if (ip[0] == 0xff) return true;                               // multicast
  if (auto v4 = EmbeddedIPv4(ip)) return BlockedIPv4(v4->data());
  return false;
}

}  // namespace

// Null and lengths other than 4 or 16 count as blocked, so an address that cannot be classified is
// refused.
bool blockedHTTPIP(const IP* ip) {
  if (ip == nullptr) return true;
  if (ip->size() == 4) return BlockedIPv4(ip->data());
  if (ip->size() != 16) return true;
  if (IsMapped(*ip)) return BlockedIPv4(ip->data() + 12);
  return BlockedIPv6(*ip);
}

// Any length other than 4 is taken to be 16, so callers check the length first, as IPString does.
boost::asio::ip::address ToAddress(const IP& ip) {
  if (ip.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

std::string IPString(const IP& ip) {
  if (ip.size() != 4 && ip.size() != 16) return "?";
  return net::AddressText(ToAddress(ip));
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  // Sixteen bytes have room for either family; an IPv4 match is cut to four, since the length is
  // what tells the families apart later.
  IP ip(16);
  if (inet_pton(AF_INET, s.c_str(), ip.data()) == 1) {
    ip.resize(4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

base::Result<std::vector<IP>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &info);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return base::Fail("lookup " + host + ": no such host");
    }
    return base::Fail("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<IP> ips;
  for (addrinfo* a = info; a != nullptr; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      // The socket structure holds the address in network order, so its bytes can be copied as
      // they stand. The copy is needed because the list is freed before returning.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      ip.assign(b, b + 4);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      continue;
    }
    // Drops repeats while keeping the resolver's order.
    bool seen = false;
    for (const IP& other : ips) seen = seen || other == ip;
    if (!seen) ips.push_back(std::move(ip));
  }
  freeaddrinfo(info);
  return ips;
}

base::Result<std::vector<IP>> validatePublicHTTPURL(const net::URL* url, const AddressPolicy& policy) {
  if (url == nullptr) return base::Fail("url is required");
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail("only http and https URLs are allowed");
  }
  std::string host(base::TrimSpace(url->Hostname()));
  if (host.empty()) return base::Fail("url must include a host");
  // `name` serves only the localhost test, so "LOCALHOST." is caught too; parsing, lookup and
  // messages use `host`.
  std::string name = host;
  if (name.ends_with(".")) name.pop_back();
  name = base::ToLower(name);
  if (name == "localhost" || name.ends_with(".localhost")) {
    return base::Fail("refusing to fetch local host " + base::Quote(host));
  }
  std::vector<IP> ips;
  if (auto literal = ParseIP(host)) {
    ips.push_back(*literal);
  } else {
    auto resolved = policy.resolve(host);
    if (!resolved) {
      return base::Fail(base::Error::Wrap(
          "resolve " + base::Quote(host) + ": " + resolved.error().message(), resolved.error()));
    }
    ips = std::move(*resolved);
  }
  // Without this, an empty list would pass the loop below with nothing checked.
  if (ips.empty()) return base::Fail("resolve " + base::Quote(host) + ": no addresses");
  // A host with both a public and a private address is refused outright, not reduced to its public
  // one.
  for (const IP& ip : ips) {
    if (policy.blocked(ip)) {
      return base::Fail("refusing to fetch private or local address " + IPString(ip) +
                        " for host " + base::Quote(host));
    }
  }
  return ips;
}

}  // namespace search
