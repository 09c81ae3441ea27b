// Host name lookups: the system resolver, and the one bound on the lookups
// in flight in this process. The resolver is getaddrinfo, so a name is found
// wherever nsswitch.conf says (the hosts file, DNS, systemd-resolved, mDNS,
// and any other module the user relies on). getaddrinfo cannot be
// interrupted: a lookup whose caller gave up runs on, holding its thread and
// its socket, until the resolver's own time-outs end it. So lookups run only
// on the lookup threads, at most kMaxLookupsInFlight of them; a lookup beyond
// that waits in line, and whoever waits for it can give up at any moment,
// which drops it from the line. The fetch and the bridge's dial both look
// names up through here.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// As many as tool calls can run at once. A lookup that answers takes
// milliseconds, so waiting in line costs little even when every call fetches
// pages side by side; the line grows long only while lookups given up on,
// which the resolver has not ended yet, fill the bound, and then the few
// threads and sockets they hold are all this costs.
inline constexpr int kMaxLookupsInFlight = 16;

// What the system resolver answered for one host.
struct HostAddresses {
  int code = 0;          // getaddrinfo's: 0, or an EAI_* code
  int system_error = 0;  // errno as getaddrinfo left it, when `code` is not 0
  // The IPv4 and IPv6 stream-socket addresses (port 0), in the resolver's
  // order; an IPv6 address keeps its scope.
  std::vector<sockaddr_storage> addresses;
};

// Asks the system resolver for `host` (any family, stream sockets, no
// flags). Blocks for as long as the resolver takes: call it on a lookup
// thread (StartLookup).
HostAddresses SystemLookUp(const std::string& host);

// A lookup handed to StartLookup.
class LookupTicket {
 public:
  explicit LookupTicket(std::function<void()> run) : run_(std::move(run)) {}
  // Drops the lookup if it is still waiting in line; one that has begun runs
  // on to its end. Safe to call more than once, and after the lookup ended.
  void Abandon();

 private:
  friend class LookupThreads;
  std::function<void()> run_;
  bool started_ = false;  // guarded by the lookup threads' mutex
};

// Runs `lookup` on a lookup thread: at once while fewer than
// kMaxLookupsInFlight run, otherwise when one ends, in the order they came.
// `lookup` hands its answer on by itself. Fails with the system's words
// when no thread can be started.
Result<std::shared_ptr<LookupTicket>> StartLookup(std::function<void()> lookup);

}  // namespace base
