#include "search/fetch_guard.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/host_lookup.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "search/fetch_guard_internal.h"

namespace search {

const base::ErrorIdentity kLookupTimedOut{};
const base::ErrorIdentity kLookupStopped{};

constexpr const char* kNoHost = "url must include a host";

namespace {

using Addresses = base::Result<std::vector<net::IP>>;

// The address in `sa`, without its port and without the scope of an IPv6
// one (a link-local address is refused in any case); nothing for a family
// other than IPv4 and IPv6.
std::optional<net::IP> AddressOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
    return boost::asio::ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// One lookup, shared by the thread that runs it and the caller that waits
// for it; whichever lets go last frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any done;
  std::optional<Addresses> answer;
};

// Runs `resolve(host)` on a lookup thread and waits for its answer until
// `limit` says to give up; nothing then. The system resolver cannot be
// interrupted, so a lookup given up on runs on to its own time-outs, alone,
// and one still waiting for a lookup thread is dropped.
std::optional<Addresses> LookUpWithin(const Resolver& resolve, const std::string& host,
                                      const LookupLimit& limit) {
  auto lookup = std::make_shared<Lookup>();
  auto ticket = base::StartLookup([lookup, resolve, host] {
    Addresses answer = resolve(host);
    std::lock_guard lock(lookup->mu);
    lookup->answer = std::move(answer);
    lookup->done.notify_all();
  });
  if (!ticket) return base::Fail("lookup " + host + ": " + ticket.error().message());
  std::unique_lock lock(lookup->mu);
  std::stop_token stop = limit.stop;
  auto answered = [&] { return lookup->answer.has_value(); };
  if (limit.deadline == std::chrono::steady_clock::time_point::max()) {
    lookup->done.wait(lock, stop, answered);
  } else {
    lookup->done.wait_until(lock, stop, limit.deadline, answered);
  }
  if (lookup->answer) return std::move(*lookup->answer);
  lock.unlock();
  (*ticket)->Abandon();
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<net::IP>> SystemResolve(const std::string& host) {
  base::HostAddresses found = base::SystemLookUp(host);
  if (found.code != 0) {
    if (found.code == EAI_NONAME || found.code == EAI_NODATA) {
      return base::Fail("lookup " + host + ": no such host");
    }
    return base::Fail("lookup " + host + ": " + gai_strerror(found.code));
  }
  std::vector<net::IP> ips;
  for (const sockaddr_storage& address : found.addresses) {
    std::optional<net::IP> ip = AddressOf(reinterpret_cast<const sockaddr*>(&address));
    if (ip && std::find(ips.begin(), ips.end(), *ip) == ips.end()) ips.push_back(*ip);
  }
  return ips;
}

base::Result<std::vector<net::IP>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail("read interface addresses: " + base::ErrnoText(errno));
  std::vector<net::IP> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (std::optional<net::IP> ip = AddressOf(a->ifa_addr)) out.push_back(*ip);
  }
  freeifaddrs(list);
  return out;
}

bool BlockedOrOwn(const net::IP& ip) {
  if (net::blockedHTTPIP(&ip)) return true;
  auto own = InterfaceAddresses();
  return !own || net::ReachesOwnAddress(ip, *own);
}

base::Result<void> checkHTTPURL(const net::URL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Fail("only http and https URLs are allowed");
  }
  if (url.host.empty()) return base::Fail(kNoHost);
  return {};
}

base::Result<std::vector<net::IP>> validatePublicHTTPURL(const net::URL* url,
                                                         const AddressPolicy& policy,
                                                         const LookupLimit& limit) {
  if (url == nullptr) return base::Fail("url is required");
  if (auto checked = checkHTTPURL(*url); !checked) return base::Fail(checked.error());
  std::string host(base::TrimSpace(url->Hostname()));
  if (host.empty()) return base::Fail(kNoHost);
  std::string name = host;
  if (name.ends_with(".")) name.pop_back();
  name = base::ToLower(name);
  if (name == "localhost" || name.ends_with(".localhost")) {
    return base::Fail("refusing to fetch local host " + base::Quote(host));
  }
  std::vector<net::IP> ips;
  if (auto literal = net::ParseIP(host)) {
    ips.push_back(*literal);
  } else {
    std::optional<Addresses> resolved = LookUpWithin(policy.resolve, host, limit);
    if (!resolved) {
      // Go's resolver words for a lookup whose context ended.
      resolved = limit.stop.stop_requested()
                     ? base::Fail(base::Error("lookup " + host + ": operation was canceled",
                                              &kLookupStopped))
                     : base::Fail(base::Error("lookup " + host + ": i/o timeout", &kLookupTimedOut));
    }
    if (!*resolved) {
      const base::Error& cause = resolved->error();
      return base::Fail(
          base::Error::Wrap("resolve " + base::Quote(host) + ": " + cause.message(), cause));
    }
    ips = std::move(**resolved);
  }
  if (ips.empty()) return base::Fail("resolve " + base::Quote(host) + ": no addresses");
  for (const net::IP& ip : ips) {
    if (policy.blocked(ip)) {
      return base::Fail("refusing to fetch private or local address " + net::AddressText(ip) +
                        " for host " + base::Quote(host));
    }
  }
  return ips;
}

}  // namespace search
