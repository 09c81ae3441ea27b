/*
 * Runs blocking lookups on detached threads and queues those beyond the bound. StartLookup starts
 * a thread or queues a ticket; a thread that finishes takes the next ticket, or ends if there is
 * none. One mutex guards the queue, the thread count and each ticket's started_, which decides
 * whether Abandon can still drop the lookup.
 */
#include "base/host_lookup.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace base {

// The lookup threads: each runs lookups until none waits, then ends, so no
// thread stays when no lookup runs.
class LookupThreads {
 public:
  Result<std::shared_ptr<LookupTicket>> Start(std::function<void()> lookup) {
    auto ticket = std::make_shared<LookupTicket>(std::move(lookup));
    std::lock_guard lock(mu_);
    if (running_ >= kMaxLookupsInFlight) {
      waiting_.push_back(ticket);
      return ticket;
    }
    ticket->started_ = true;
    try {
      // Work takes the mutex only after its lookup, so even an instant one cannot lower running_
      // before it is raised below.
      std::thread([this, ticket] { Work(ticket); }).detach();
    } catch (const std::system_error& e) {
      return Fail(ErrnoText(e.code().value()));
    }
    ++running_;
    return ticket;
  }

  void Abandon(LookupTicket* ticket) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    // Once started, run_ belongs to the lookup thread, which moves it without the lock.
    if (ticket->started_) return;
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const auto& waiting) { return waiting.get() == ticket; });
    if (it == waiting_.end()) return;
    dropped = std::move(ticket->run_);
    waiting_.erase(it);
  }

 private:
  void Work(std::shared_ptr<LookupTicket> ticket) {
    for (;;) {
      std::function<void()> run = std::move(ticket->run_);
      run();
      // Releases the callable and the ticket before locking, so their destructors run outside the
      // mutex.
      run = nullptr;
      ticket.reset();
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      // The thread keeps its place in running_: with 16 running and 2 waiting, the count stays 16.
      ticket = std::move(waiting_.front());
      waiting_.pop_front();
      ticket->started_ = true;
    }
  }

  std::mutex mu_;
  std::deque<std::shared_ptr<LookupTicket>> waiting_;
  int running_ = 0;
};

namespace {

// Never destroyed: a lookup thread may still run when the process exits.
LookupThreads& Threads() {
  static auto* threads = new LookupThreads;
  return *threads;
}

}  // namespace

void LookupTicket::Abandon() { Threads().Abandon(this); }

Result<std::shared_ptr<LookupTicket>> StartLookup(std::function<void()> lookup) {
  return Threads().Start(std::move(lookup));
}

HostAddresses SystemLookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  HostAddresses found;
  // Cleared so that a failure does not report an errno left by an earlier call.
  errno = 0;
  found.code = getaddrinfo(host.c_str(), nullptr, &hints, &info);
  if (found.code != 0) {
    found.system_error = errno;
    return found;
  }
  for (const addrinfo* a = info; a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr || (a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    found.addresses.push_back(address);
  }
  freeaddrinfo(info);
  return found;
}

}  // namespace base
