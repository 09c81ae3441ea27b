#include "search/fetch_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/host_lookup.h"
#include "search/fetch_guard_internal.h"

namespace search {
namespace {

// A resolver that knows a few names and fails the rest.
std::vector<net::IP> IPs(std::initializer_list<const char*> texts) {
  std::vector<net::IP> ips;
  for (const char* text : texts) ips.push_back(*net::ParseIP(text));
  return ips;
}

base::Result<std::vector<net::IP>> FakeResolve(const std::string& host) {
  if (host == "public.example") return IPs({"93.184.216.34"});
  if (host == "localhost.example") return IPs({"93.184.216.35"});
  if (host == "mixed.example") return IPs({"93.184.216.34", "192.168.0.7"});
  if (host == "empty.example") return IPs({});
  if (host == "v6.example") return IPs({"2606:2800::1", "fd00::7"});
  return base::Fail("lookup " + host + ": no such host");
}

// The tool's URL check: a port alone counts as a host there; the guard
// then finds no name in it.
TEST(CheckHTTPURLTest, SchemeAndHost) {
  struct Case {
    const char* url;
    const char* error;  // empty when taken
  } cases[] = {
      {"http://h/", ""},
      {"HTTPS://h:1/", ""},
      {"http://:80/", ""},
      {"ftp://h/", "only http and https URLs are allowed"},
      {"h/", "only http and https URLs are allowed"},
      {"http:///p", "url must include a host"},
      {"http:h", "url must include a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = checkHTTPURL(*net::ParseURL(c.url));
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
  }
}

TEST(ValidatePublicHTTPURLTest, Table) {
  AddressPolicy policy;
  policy.resolve = FakeResolve;
  struct Case {
    const char* url;
    const char* error;  // empty when admitted
  } cases[] = {
      {"http://public.example/x", ""},
      {"HTTP://public.example/", ""},
      {"https://public.example:8443/", ""},
      {"http://localhost.example/", ""},
      {"ftp://public.example/", "only http and https URLs are allowed"},
      {"mailto:a@public.example", "only http and https URLs are allowed"},
      {"//public.example/", "only http and https URLs are allowed"},
      {"http:///path", "url must include a host"},
      {"http://:80/", "url must include a host"},
      {"http://localhost/", "refusing to fetch local host \"localhost\""},
      {"http://localhost./", "refusing to fetch local host \"localhost.\""},
      {"http://Docs.LocalHost:8080/", "refusing to fetch local host \"Docs.LocalHost\""},
      {"http://a.b.localhost/", "refusing to fetch local host \"a.b.localhost\""},
      {"http://127.0.0.1/", "refusing to fetch private or local address 127.0.0.1 for host \"127.0.0.1\""},
      {"http://[::1]:8080/", "refusing to fetch private or local address ::1 for host \"::1\""},
      {"http://[::ffff:192.168.1.1]/",
       "refusing to fetch private or local address 192.168.1.1 for host \"::ffff:192.168.1.1\""},
      {"http://100.64.0.0/", "refusing to fetch private or local address 100.64.0.0 for host \"100.64.0.0\""},
      {"http://100.63.255.255/", ""},
      {"http://[::127.0.0.1]/",
       "refusing to fetch private or local address ::7f00:1 for host \"::127.0.0.1\""},
      {"http://[2002:7f00:1::]/",
       "refusing to fetch private or local address 2002:7f00:1:: for host \"2002:7f00:1::\""},
      {"http://0.0.0.0/", "refusing to fetch private or local address 0.0.0.0 for host \"0.0.0.0\""},
      {"http://mixed.example/",
       "refusing to fetch private or local address 192.168.0.7 for host \"mixed.example\""},
      {"http://v6.example/", "refusing to fetch private or local address fd00::7 for host \"v6.example\""},
      {"http://empty.example/", "resolve \"empty.example\": no addresses"},
      {"http://nowhere.invalid/", "resolve \"nowhere.invalid\": lookup nowhere.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = net::ParseURL(c.url);
    ASSERT_TRUE(url) << url.error().Reason();
    auto ips = validatePublicHTTPURL(&*url, policy);
    if (*c.error == '\0') {
      EXPECT_TRUE(ips) << ips.error().message();
    } else {
      ASSERT_FALSE(ips);
      EXPECT_EQ(ips.error().message(), c.error);
    }
  }
  auto none = validatePublicHTTPURL(nullptr, policy);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "url is required");
}

TEST(ValidatePublicHTTPURLTest, ReturnsTheAddressesItChecked) {
  AddressPolicy policy;
  policy.resolve = FakeResolve;
  auto url = net::ParseURL("http://public.example/");
  auto ips = validatePublicHTTPURL(&*url, policy);
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, IPs({"93.184.216.34"}));
}

TEST(ValidatePublicHTTPURLTest, ResolverErrorStaysAttached) {
  AddressPolicy policy;
  policy.resolve = FakeResolve;
  auto url = net::ParseURL("http://nowhere.invalid/");
  auto ips = validatePublicHTTPURL(&*url, policy);
  ASSERT_FALSE(ips);
  ASSERT_NE(ips.error().cause(), nullptr);
  EXPECT_EQ(ips.error().cause()->message(), "lookup nowhere.invalid: no such host");
}

// The system resolver reads the hosts file for localhost.
TEST(SystemResolveTest, LocalhostIsLoopback) {
  auto ips = SystemResolve("localhost");
  ASSERT_TRUE(ips) << ips.error().message();
  ASSERT_FALSE(ips->empty());
  for (const net::IP& ip : *ips) EXPECT_TRUE(net::blockedHTTPIP(&ip)) << net::AddressText(ip);
}

// The loopback interface is always there; its address is this machine's.
TEST(InterfaceAddressesTest, HoldLoopback) {
  auto own = InterfaceAddresses();
  ASSERT_TRUE(own) << own.error().message();
  net::IP loopback = *net::ParseIP("127.0.0.1");
  EXPECT_NE(std::find(own->begin(), own->end(), loopback), own->end());
  EXPECT_TRUE(BlockedOrOwn(loopback));
  // A public address no interface here holds.
  EXPECT_FALSE(BlockedOrOwn(*net::ParseIP("198.51.100.250")));
}

// Admitted addresses are the policy's to judge; the real one also refuses
// this machine's own, loopback among them.
TEST(ValidatePublicHTTPURLTest, ThePolicyJudgesEveryAddress) {
  AddressPolicy policy;
  policy.resolve = FakeResolve;
  auto url = net::ParseURL("http://public.example/");
  policy.blocked = [](const net::IP& ip) { return ip == *net::ParseIP("93.184.216.34"); };
  auto ips = validatePublicHTTPURL(&*url, policy);
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error().message(),
            "refusing to fetch private or local address 93.184.216.34 for host \"public.example\"");
}

// A lookup that outlasts the limit is given up on: at the deadline, or at
// once on a stop request, while the resolver is still at work.
TEST(ValidatePublicHTTPURLTest, ALookupEndsWithItsLimit) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  AddressPolicy policy;
  policy.resolve = [gate](const std::string&) -> base::Result<std::vector<net::IP>> {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->open; });
    return IPs({"93.184.216.34"});
  };
  auto url = net::ParseURL("http://slow.example/");
  using Clock = std::chrono::steady_clock;

  auto started = Clock::now();
  auto ips = validatePublicHTTPURL(&*url, policy, {Clock::now() + std::chrono::milliseconds(100), {}});
  ASSERT_FALSE(ips);
  EXPECT_TRUE(ips.error().Is(&kLookupTimedOut));
  EXPECT_EQ(ips.error().message(), "resolve \"slow.example\": lookup slow.example: i/o timeout");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  ips = validatePublicHTTPURL(&*url, policy, {Clock::time_point::max(), stop.get_token()});
  stopper.join();
  ASSERT_FALSE(ips);
  EXPECT_TRUE(ips.error().Is(&kLookupStopped));
  EXPECT_EQ(ips.error().message(),
            "resolve \"slow.example\": lookup slow.example: operation was canceled");

  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ips = validatePublicHTTPURL(&*url, policy, {Clock::now() + std::chrono::seconds(5), {}});
  ASSERT_TRUE(ips) << ips.error().message();
  EXPECT_EQ(*ips, IPs({"93.184.216.34"}));
}

// The threads of this process at this moment.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Lookups given up on while the resolver never answers hold no more than
// the bound of lookup threads, however many there are; one beyond the bound
// waits in line and still gives up at its own deadline or stop request; and
// a lookup given up on while in line never reaches the resolver.
TEST(ValidatePublicHTTPURLTest, AbandonedLookupsStayWithinTheBound) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  auto gate = std::make_shared<Gate>();
  AddressPolicy policy;
  policy.resolve = [gate](const std::string&) -> base::Result<std::vector<net::IP>> {
    std::unique_lock lock(gate->mu);
    ++gate->calls;
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    return IPs({"93.184.216.34"});
  };
  auto open_gate = [&] {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  };
  auto url = net::ParseURL("http://silent.example/");
  using Clock = std::chrono::steady_clock;
  const int threads_before = ThreadCount();

  // Half of them end at their deadline, half on a stop request.
  for (int i = 0; i < 4 * base::kMaxLookupsInFlight; ++i) {
    std::stop_source stop;
    if (i % 2 == 1) stop.request_stop();
    auto ips = validatePublicHTTPURL(
        &*url, policy, {Clock::now() + std::chrono::milliseconds(i % 2 == 0 ? 5 : 1000), stop.get_token()});
    ASSERT_FALSE(ips);
    EXPECT_TRUE(ips.error().Is(i % 2 == 0 ? &kLookupTimedOut : &kLookupStopped));
  }
  EXPECT_LE(ThreadCount(), threads_before + base::kMaxLookupsInFlight);

  struct Case {
    std::string name;
    std::chrono::milliseconds deadline;  // from the start of the lookup
    std::chrono::milliseconds stop;      // when the stop is requested
    std::string error;
  } cases[] = {
      {"deadline", std::chrono::milliseconds(200), std::chrono::seconds(60),
       "resolve \"silent.example\": lookup silent.example: i/o timeout"},
      {"stop", std::chrono::seconds(60), std::chrono::milliseconds(200),
       "resolve \"silent.example\": lookup silent.example: operation was canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    auto started = Clock::now();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::min(c.stop, std::chrono::milliseconds(2000)));
      stop.request_stop();
    });
    auto ips = validatePublicHTTPURL(&*url, policy, {started + c.deadline, stop.get_token()});
    auto took = Clock::now() - started;
    stopper.join();
    ASSERT_FALSE(ips);
    EXPECT_EQ(ips.error().message(), c.error);
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(2));
  }

  open_gate();
  auto ips = validatePublicHTTPURL(&*url, policy, {Clock::now() + std::chrono::seconds(5), {}});
  ASSERT_TRUE(ips) << ips.error().message();
  std::lock_guard lock(gate->mu);
  // At most the lookups that held the bound while the gate was shut, and
  // the last one: none given up on in line reached the resolver.
  EXPECT_LE(gate->calls, base::kMaxLookupsInFlight + 1);
}

}  // namespace
}  // namespace search
