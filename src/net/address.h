// Network addresses as text, the way error messages and Host headers show
// them: an IP address's text, and a host joined to its port.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

namespace net {

// Dotted decimal for IPv4 and for IPv4-mapped IPv6 (::ffff:a.b.c.d), RFC
// 5952 for every other IPv6 address: lower-case hex groups, the longest run of
// two or more zero groups (the first of equal runs) written "::". Go's
// net.IP.String writes the same, and the fetch's errors must read alike.
std::string AddressText(const boost::asio::ip::address& address);

// "host:port", with the host in brackets when it holds a colon (an IPv6
// literal): "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace net
