// Times a follow_links search of 12 pages on a loopback site whose every page
// answers 200 ms after its request: one page alone, the walk one page at a
// time, and the walk as the tool runs it (four pages at once), side by side
// in one run. The two walks must give the same text, byte for byte.
// Target: the 12-page walk in at most 4 times one page's time.
//
// Every page carries the site's navigation (links to all 12 pages), so the
// start page queues the other 11 at once: the walk as a whole can be no
// faster than the start page and then three rounds of four.
//
// Usage: crawl_bench [runs]   (3 by default; medians and best are printed)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/url.h"
#include "search/site_search.h"
#include "request_head.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPages = 12;
constexpr auto kDelay = std::chrono::milliseconds(200);

// An HTTP server on 127.0.0.1 that answers each request on a thread of its
// own after kDelay, then closes the connection.
class SlowSite {
 public:
  explicit SlowSite(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("crawl_bench: listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~SlowSite() {
    shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    close(fd_);
    std::lock_guard lock(mu_);
    for (std::thread& t : serving_) t.join();
  }

  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::lock_guard lock(mu_);
      serving_.emplace_back([this, conn] { Serve(conn); });
    }
  }

  void Serve(int conn) {
    std::string head = bench::ReadRequestHead(conn);
    size_t from = head.find(' ') + 1;
    std::string target = head.substr(from, head.find(' ', from) - from);
    std::this_thread::sleep_for(kDelay);
    auto it = pages_.find(target);
    std::string body = it == pages_.end() ? "gone" : it->second;
    std::string out = std::string(it == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                      "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = write(conn, out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(conn);
  }

  const std::map<std::string, std::string> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> serving_;
};

std::map<std::string, std::string> SitePages() {
  std::string nav = "<nav>";
  for (int i = 0; i < kPages; ++i) {
    std::string path = i == 0 ? "/" : "/page/" + std::to_string(i);
    nav += "<a href=\"" + path + "\">Page " + std::to_string(i) + "</a> ";
  }
  nav += "</nav>";
  std::map<std::string, std::string> pages;
  for (int i = 0; i < kPages; ++i) {
    std::string path = i == 0 ? "/" : "/page/" + std::to_string(i);
    pages[path] = "<html><body>" + nav + "<h1>Page " + std::to_string(i) +
                  "</h1><p>Some words about this page.</p>" +
                  (i % 3 == 0 ? "<p>A needle on page " + std::to_string(i) + ".</p>" : "") +
                  "</body></html>";
  }
  return pages;
}

struct Timed {
  std::vector<double> ms;
  std::string text;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  SlowSite site(SitePages());
  search::FetchOptions options;
  options.address.blocked = [](const net::IP&) { return false; };
  const net::URL start = *net::ParseURL("http://127.0.0.1:" + std::to_string(site.port()) + "/");

  auto walk = [&](int pages, int lanes, Timed& into) {
    auto t0 = Clock::now();
    auto text = search::searchSiteLinks(start, "needle", 10, pages, true, options,
                                        search::CrawlOptions{lanes, nullptr});
    into.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    into.text = text ? *text : "error: " + text.error().message();
  };
  Timed one, sequential, concurrent;
  for (int i = 0; i < runs; ++i) {
    walk(1, 4, one);
    walk(kPages, 1, sequential);
    walk(kPages, 4, concurrent);
  }

  std::printf("follow_links over %d pages, each answering after %lld ms (%d runs)\n", kPages,
              static_cast<long long>(kDelay.count()), runs);
  std::printf("  %-28s median %7.1f ms  best %7.1f ms\n", "one page", Median(one.ms), Best(one.ms));
  std::printf("  %-28s median %7.1f ms  best %7.1f ms  %5.2fx one page\n", "12 pages, one at a time",
              Median(sequential.ms), Best(sequential.ms), Median(sequential.ms) / Median(one.ms));
  std::printf("  %-28s median %7.1f ms  best %7.1f ms  %5.2fx one page (target 4)\n",
              "12 pages, four at once", Median(concurrent.ms), Best(concurrent.ms),
              Median(concurrent.ms) / Median(one.ms));
  bool same = concurrent.text == sequential.text;
  std::printf("  text of the two walks: %s (%zu bytes, \"%.*s\")\n", same ? "identical" : "DIFFERENT",
              concurrent.text.size(), static_cast<int>(concurrent.text.find(':')),
              concurrent.text.c_str());
  if (!same) {
    std::printf("one at a time:\n%s\nfour at once:\n%s\n", sequential.text.c_str(),
                concurrent.text.c_str());
    return 1;
  }
  return 0;
}
