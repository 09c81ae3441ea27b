// The address check of the guarded fetch: which URLs may be fetched at all,
// and which IP addresses count as private or local. The check resolves the
// host once and hands back the addresses it admitted, so that the fetch can
// connect to exactly those and never ask the resolver a second time.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/url.h"

namespace search {

// An IP address as 4 (IPv4) or 16 (IPv6) bytes in network order.
using IP = std::vector<uint8_t>;

// True when `ip` must not be contacted: absent (or not 4 or 16 bytes),
// loopback, private, link-local, unspecified, multicast, in 100.64.0.0/10, or
// in an IPv4 range that is never public (0.0.0.0/8, 192.0.0.0/24,
// 198.18.0.0/15, 240.0.0.0/4). An IPv6 address that carries an IPv4 address
// (IPv4-mapped or -compatible, NAT64, 6to4, Teredo) is blocked when the
// address it carries is. The documentation ranges count as public.
bool blockedHTTPIP(const IP* ip);

// `ip` as asio's address type; `ip` must be 4 or 16 bytes.
boost::asio::ip::address ToAddress(const IP& ip);

// The text of net::AddressText (dotted decimal for IPv4 and IPv4-mapped
// addresses, RFC 5952 for IPv6), or "?" when `ip` is neither 4 nor 16 bytes.
std::string IPString(const IP& ip);

// The address written in `text` (dotted decimal or IPv6 without brackets),
// or nothing when `text` is not an IP literal.
std::optional<IP> ParseIP(std::string_view text);

// Looks a host name up; an error's text is the resolver's own.
using Resolver = std::function<base::Result<std::vector<IP>>(const std::string& host)>;

// The system resolver (hosts file and DNS): every IPv4 and IPv6 address of
// `host` in the order it gives them. Fails with e.g. "lookup x.invalid: no
// such host".
base::Result<std::vector<IP>> SystemResolve(const std::string& host);

// What the check consults; the defaults are the real ones. Tests swap in a
// permissive address test to fetch from their own loopback servers.
struct AddressPolicy {
  std::function<bool(const IP&)> blocked = [](const IP& ip) { return blockedHTTPIP(&ip); };
  Resolver resolve = SystemResolve;
};

// Admits `url` for fetching and returns the addresses its host resolved to,
// all of them public. Fails with "url is required", "only http and https
// URLs are allowed", "url must include a host", or, with HOST the host quoted
// as Go quotes it: "refusing to fetch local host HOST", "resolve HOST: " and
// the resolver's error (kept as the cause), "resolve HOST: no addresses" or
// "refusing to fetch private or local address ADDRESS for host HOST", ADDRESS
// as IPString writes it.
base::Result<std::vector<IP>> validatePublicHTTPURL(const net::URL* url,
                                                    const AddressPolicy& policy = {});

}  // namespace search
