// IP addresses: the one address type of the program, its text, which
// addresses a fetch may contact at all, and whether one reaches a given set
// of addresses (which set is this machine's own is the fetch guard's to
// find out: nothing here does I/O). The fetch resolves, checks and connects
// with the same value; the error messages show it in the text Go's
// net.IP.String writes.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace net {

// An IPv4 or IPv6 address. No scope (zone) is ever set on one.
using IP = boost::asio::ip::address;

// The address written in `text`: dotted decimal, or IPv6 without brackets
// and without a zone. Nothing when `text` is not such a literal.
std::optional<IP> ParseIP(std::string_view text);

// Dotted decimal for IPv4 and for IPv4-mapped IPv6 (::ffff:a.b.c.d), RFC
// 5952 for every other IPv6 address: lower-case hex groups, the longest run of
// two or more zero groups (the first of equal runs) written "::".
std::string AddressText(const IP& address);

// "host:port", with the host in brackets when it holds a colon (an IPv6
// literal): "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port);

// True when `ip` must not be contacted: absent, loopback, private,
// link-local, unspecified, multicast, in 100.64.0.0/10, or in an IPv4 range
// that is never public (0.0.0.0/8, 192.0.0.0/24, 198.18.0.0/15, 240.0.0.0/4).
// An IPv6 address that carries an IPv4 address (IPv4-mapped or -compatible,
// NAT64, 6to4, Teredo) is blocked when the address it carries is. The
// documentation ranges count as public.
bool blockedHTTPIP(const IP* ip);

// True when a connection to `ip` would reach one of the addresses `own`:
// `ip` is one of them, or carries one the way blockedHTTPIP reads an IPv6
// address that carries an IPv4 address.
bool ReachesOwnAddress(const IP& ip, const std::vector<IP>& own);

}  // namespace net
