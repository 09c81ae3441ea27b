// The guard of the fetch: which URLs may be fetched at all. A URL passes when
// it is http or https, its host is no local name, and every address the host
// resolves to may be contacted (BlockedOrOwn: public, and not this
// machine's). The guard resolves the host once and hands back the addresses
// it admitted, so that the fetch connects to exactly those and never asks the
// resolver a second time. The lookup runs within the fetch's deadline and
// gives up on its stop request, however long the resolver would take. What
// is public is net/'s rule; asking the system (the resolver, this machine's
// interfaces) is done here.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/address.h"
#include "net/url.h"

namespace search {

// Looks a host name up; an error's text is the resolver's own.
using Resolver = std::function<base::Result<std::vector<net::IP>>(const std::string& host)>;

// The system resolver (hosts file and DNS): every IPv4 and IPv6 address of
// `host` in the order it gives them. Fails with e.g. "lookup x.invalid: no
// such host". Blocks for as long as the resolver takes; the guard calls it
// on a lookup thread.
base::Result<std::vector<net::IP>> SystemResolve(const std::string& host);

// What a fetch refuses to contact: net::blockedHTTPIP, and every address
// that reaches this machine itself, whose interfaces are read anew on each
// call so that an address added while the program runs counts. Refuses
// everything when the interfaces cannot be read.
bool BlockedOrOwn(const net::IP& ip);

// What the guard consults; the defaults are the real ones. Tests swap in a
// permissive address test to fetch from their own loopback servers, which
// are this machine's addresses too.
struct AddressPolicy {
  std::function<bool(const net::IP&)> blocked = BlockedOrOwn;
  Resolver resolve = SystemResolve;
};

// When the guard stops waiting for a lookup: at `deadline`, or once `stop` is
// requested, whether the lookup still waits for one of the process's
// bounded lookup threads (base/host_lookup.h), which then drops it, or runs
// there, on to its end with an answer nobody reads.
struct LookupLimit {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
};

// The identities of the guard's errors for a lookup it stopped waiting for;
// the fetch reports those in its own words.
extern const base::ErrorIdentity kLookupTimedOut;
extern const base::ErrorIdentity kLookupStopped;

// The first check of the tool's URL and of every fetch: the scheme is http
// or https and the URL has a host. Fails with "only http and https URLs are
// allowed" or "url must include a host".
base::Result<void> checkHTTPURL(const net::URL& url);

// Admits `url` for fetching (checkHTTPURL, and a host name that is more than
// a port or spaces) and returns the addresses its host resolved to,
// all of them admitted by `policy.blocked`. Fails with "url is required",
// "only http and https URLs are allowed", "url must include a host", or, with
// HOST the host quoted as Go quotes it: "refusing to fetch local host HOST",
// "resolve HOST: " and the resolver's error (kept as the cause), "resolve
// HOST: no addresses" or "refusing to fetch private or local address ADDRESS
// for host HOST", ADDRESS as net::AddressText writes it. A lookup cut short
// by `limit` fails with kLookupTimedOut or kLookupStopped.
base::Result<std::vector<net::IP>> validatePublicHTTPURL(const net::URL* url,
                                                         const AddressPolicy& policy = {},
                                                         const LookupLimit& limit = {});

}  // namespace search
