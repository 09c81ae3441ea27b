#include "base/host_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Lookups that block until the test opens the gate, and what they saw.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int most_running = 0;
  std::vector<int> ran;  // the lookups' numbers, in the order they began

  std::function<void()> Lookup(int number) {
    return [this, number] {
      std::unique_lock lock(mu);
      ran.push_back(number);
      most_running = std::max(most_running, ++running);
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return open; });
      --running;
      cv.notify_all();
    };
  }
  // Waits until `n` lookups have begun; false after five seconds.
  bool WaitBegun(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return ran.size() >= n; });
  }
  bool WaitAllEnded() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return running == 0; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// No more lookups run at once than the bound; the others wait in line and
// begin as running ones end, except those given up on while waiting, which
// never begin.
TEST(StartLookupTest, TheBoundHoldsAndTheLineDropsWhatWasAbandoned) {
  Gate gate;
  const int extra = 4;
  std::vector<std::shared_ptr<LookupTicket>> tickets;
  for (int i = 0; i < kMaxLookupsInFlight + extra; ++i) {
    auto ticket = StartLookup(gate.Lookup(i));
    ASSERT_TRUE(ticket) << ticket.error().message();
    tickets.push_back(*ticket);
  }
  ASSERT_TRUE(gate.WaitBegun(kMaxLookupsInFlight));
  // Give a lookup beyond the bound the time to begin, which it must not.
  std::this_thread::sleep_for(100ms);
  tickets[kMaxLookupsInFlight]->Abandon();      // waiting: dropped
  tickets[kMaxLookupsInFlight + 2]->Abandon();  // waiting: dropped
  tickets[0]->Abandon();                        // running: runs on
  tickets[0]->Abandon();
  gate.Open();
  ASSERT_TRUE(gate.WaitBegun(kMaxLookupsInFlight + extra - 2));
  ASSERT_TRUE(gate.WaitAllEnded());

  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.most_running, kMaxLookupsInFlight);
  std::vector<int> later(gate.ran.begin() + kMaxLookupsInFlight, gate.ran.end());
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<int>{kMaxLookupsInFlight + 1, kMaxLookupsInFlight + 3}));
  tickets.back()->Abandon();  // after its end: nothing happens
}

// The system resolver answers an address literal with that address and no
// query; the port is 0 and the order is the resolver's.
TEST(SystemLookUpTest, AnAddressLiteralIsItsOwnAnswer) {
  struct Case {
    std::string host;
    int family;
  } cases[] = {{"192.0.2.7", AF_INET}, {"2001:db8::7", AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HostAddresses found = SystemLookUp(c.host);
    ASSERT_EQ(found.code, 0);
    ASSERT_EQ(found.addresses.size(), 1u);
    const sockaddr_storage& a = found.addresses[0];
    ASSERT_EQ(a.ss_family, c.family);
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = c.family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
    ASSERT_NE(inet_ntop(c.family, bytes, text, sizeof text), nullptr);
    EXPECT_EQ(std::string(text), c.host);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&a)->sin_port, 0);
  }
}

}  // namespace
}  // namespace base
