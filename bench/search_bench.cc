// Times the text work of web_search on the largest input a fetch can return
// (2 MiB): pageText + findSnippets over a page, parseDuckDuckGoResults over a
// result page, and the links of a page found and resolved. Target: each under
// 20 ms. Then the fetch itself over loopback (a small page and a 2 MiB one,
// from a server in this program), the address check of one name, and how soon
// a stop request ends a fetch that waits (target: under 100 ms). Last, fetches
// from servers that never stop sending (endless interim answers, chunk
// extensions, one-byte chunks): the wall and CPU time of one fetch, which
// the bound on what one answer may read ends, and with that bound lifted the
// deadline (2 s there) must. Prints the best and median of several runs per
// case.
//
// Fresh memory is costly on some virtual machines (first touch of a 2 MiB
// buffer took 15-30 ms where this was written), and the allocator hands
// large buffers back to the system after each run. The "cold" lines show a
// run as a new process would do it; the others run with the allocator told to
// keep its memory, which measures the work itself.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "search/fetch.h"
#include "search/page_text.h"
#include "search/site_search_internal.h"
#include "search/web_results_internal.h"
#include "request_head.h"

namespace {

constexpr size_t kSize = search::kMaxBodyBytes;

// An article-like page: paragraphs with markup, references, some non-ASCII
// text, a script and a style block now and then; "Needle" every ~50 KiB.
std::string ArticlePage() {
  std::string page = "<!DOCTYPE html><html><head><style>body{margin:0}</style></head><body>";
  size_t n = 0;
  while (page.size() < kSize) {
    ++n;
    page += "<p class=\"para\">Lorem ipsum <b>dolor</b> sit amet, &amp; consectetur "
            "<a href=\"/link/" + std::to_string(n) + "\">adipiscing</a> elit &mdash; "
            "Stra\xc3\x9f" "e \xc3\x84rger \xc8\xba caf\xc3\xa9 &#8212; &nbsp;sed do.</p>\n";
    if (n % 40 == 0) page += "<script>var x = '<p>not text</p>';</script>\n";
    if (n % 300 == 0) page += "<div>A NEEDLE in the hay</div>\n";
  }
  page.resize(kSize);
  return page;
}

// A result page of many blocks; `titled` decides whether blocks have a
// title link (without, the parser must look at every block).
std::string ResultPage(bool titled) {
  std::string page = "<html><body><div id=\"links\" class=\"results\">\n";
  size_t n = 0;
  while (page.size() < kSize) {
    ++n;
    page += "<div class=\"result results_links results_links_deep web-result \">\n"
            "  <div class=\"links_main links_deep result__body\">\n"
            "    <h2 class=\"result__title\">\n";
    if (titled) {
      page += "      <a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg="
              "https%3A%2F%2Fexample.com%2F" + std::to_string(n) + "&amp;rut=abc\">Result <b>" +
              std::to_string(n) + "</b></a>\n";
    } else {
      page += "      <span>Result " + std::to_string(n) + "</span>\n";
    }
    page += "    </h2>\n"
            "    <a class=\"result__snippet\" href=\"#\">Some &amp; snippet text for the "
            "hit, long enough to look real.</a>\n"
            "  </div>\n"
            "</div>\n";
  }
  page.resize(kSize);
  return page;
}

// A listening socket on a free loopback port, and the port.
std::pair<int, int> ListenOnLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("listen on loopback");
    std::exit(1);
  }
  return {fd, ntohs(sa.sin_port)};
}

// Answers every connection on a loopback port with `response`, on a thread
// of its own, for as long as the program runs.
int Serve(std::string response) {
  auto [fd, port] = ListenOnLoopback();
  std::thread([fd, response = std::move(response)] {
    for (;;) {
      int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      bench::ReadRequestHead(conn);
      for (size_t off = 0; off < response.size();) {
        ssize_t n = write(conn, response.data() + off, response.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(conn);
    }
  }).detach();
  return port;
}

// A loopback port whose server takes every connection and never answers.
int ServeNothing() {
  auto [fd, port] = ListenOnLoopback();
  std::thread([fd] {
    for (;;) accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);  // kept open, never read
  }).detach();
  return port;
}

// Times from a stop request, made while `fetch` waits, to its return.
void BenchStop(const char* name, int runs,
               const std::function<void(search::FetchOptions&)>& fetch) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    std::stop_source stop;
    search::FetchOptions options;
    options.address.blocked = [](const net::IP&) { return false; };
    options.stop = stop.get_token();
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stopped = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    fetch(options);
    auto end = std::chrono::steady_clock::now();
    stopper.join();
    ms.push_back(std::chrono::duration<double, std::milli>(end - stopped).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s best %7.2f ms  median %7.2f ms  worst %7.2f ms\n", name, ms.front(),
              ms[ms.size() / 2], ms.back());
}

// A loopback port whose server sends `head` and then `piece` over and over
// on every connection, until the client goes away.
int ServeFlood(std::string head, const std::string& piece) {
  auto [fd, port] = ListenOnLoopback();
  std::string batch;
  while (batch.size() < 64 * 1024) batch += piece;
  std::thread([fd, head = std::move(head), batch = std::move(batch)] {
    for (;;) {
      int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      bench::ReadRequestHead(conn);
      bool open = send(conn, head.data(), head.size(), MSG_NOSIGNAL) >= 0;
      while (open) open = send(conn, batch.data(), batch.size(), MSG_NOSIGNAL) > 0;
      close(conn);
    }
  }).detach();
  return port;
}

double ThreadCPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU time of fetches from a server that never stops sending; each
// must fail.
void BenchFlood(const char* name, int runs, int port, const search::FetchOptions& options) {
  const net::URL url = *net::ParseURL("http://127.0.0.1:" + std::to_string(port) + "/");
  std::vector<double> wall;
  std::vector<double> cpu;
  std::string error;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = ThreadCPUMillis();
    auto page = search::fetchHTTP(search::Request{url, {}}, options);
    cpu.push_back(ThreadCPUMillis() - cpu_start);
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    error = page ? "no error" : page.error().message();
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-52s wall median %7.1f ms  worst %7.1f ms  CPU median %7.1f ms\n  (%s)\n", name,
              wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2], error.c_str());
}

std::string HTTPResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void Bench(const char* name, int runs, const std::function<size_t()>& body) {
  std::vector<double> ms;
  size_t sink = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    sink += body();
    auto end = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s best %7.2f ms  median %7.2f ms  (%zu)\n", name, ms.front(),
              ms[ms.size() / 2], sink / runs);
}

}  // namespace

int main() {
  const std::string article = ArticlePage();
  const std::string titled = ResultPage(true);
  const std::string untitled = ResultPage(false);
  const int runs = 15;

  Bench("cold: pageText + findSnippets, no hit (2 MiB)", 1, [&] {
    return search::findSnippets(search::pageText(article), "absent words", 10).size();
  });
  Bench("cold: parseDuckDuckGoResults, no titles (2 MiB)", 1,
        [&] { return search::parseDuckDuckGoResults(untitled, 10).size(); });
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  Bench("pageText (2 MiB article)", runs, [&] { return search::pageText(article).size(); });
  const std::string text = search::pageText(article);
  Bench("findSnippets, 10 hits (2 MiB article)", runs,
        [&] { return search::findSnippets(text, "needle", 10).size(); });
  Bench("findSnippets, no hit (2 MiB article)", runs,
        [&] { return search::findSnippets(text, "absent words", 10).size(); });
  Bench("pageText + findSnippets, no hit (2 MiB article)", runs, [&] {
    return search::findSnippets(search::pageText(article), "absent words", 10).size();
  });
  Bench("parseDuckDuckGoResults, 10 of many (2 MiB)", runs,
        [&] { return search::parseDuckDuckGoResults(titled, 10).size(); });
  Bench("parseDuckDuckGoResults, no titles (2 MiB)", runs,
        [&] { return search::parseDuckDuckGoResults(untitled, 10).size(); });
  const net::URL base = *net::ParseURL("https://site.test/dir/page.html");
  Bench("extractLinks (2 MiB article)", runs,
        [&] { return search::extractLinks(article, base).size(); });

  // The fetch over loopback, with the address check told to admit it.
  search::FetchOptions options;
  options.address.blocked = [](const net::IP&) { return false; };
  const net::URL small_url =
      *net::ParseURL("http://127.0.0.1:" + std::to_string(Serve(HTTPResponse("hello"))) + "/");
  const net::URL big_url =
      *net::ParseURL("http://127.0.0.1:" + std::to_string(Serve(HTTPResponse(article))) + "/");
  Bench("fetchPage, small page over loopback", 200, [&] {
    auto page = search::fetchPage(small_url, options);
    return page ? page->body.size() : 0;
  });
  Bench("fetchPage, 2 MiB page over loopback", runs, [&] {
    auto page = search::fetchPage(big_url, options);
    return page ? page->body.size() : 0;
  });

  // The real address test on a name the resolver answers at once.
  search::AddressPolicy policy;
  policy.resolve = [](const std::string&) -> base::Result<std::vector<net::IP>> {
    return std::vector<net::IP>{*net::ParseIP("93.184.216.34")};
  };
  const net::URL named = *net::ParseURL("http://public.example/");
  Bench("address check of a name (resolver answers at once)", 200,
        [&] { return search::validatePublicHTTPURL(&named, policy)->size(); });

  const net::URL silent =
      *net::ParseURL("http://127.0.0.1:" + std::to_string(ServeNothing()) + "/");
  BenchStop("stop while awaiting headers", 20,
            [&](search::FetchOptions& o) { (void)search::fetchPage(silent, o); });
  const net::URL unanswered = *net::ParseURL("http://never.test/");
  BenchStop("stop while a lookup waits", 20, [&](search::FetchOptions& o) {
    o.address.resolve = [](const std::string& host) -> base::Result<std::vector<net::IP>> {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return base::Fail("lookup " + host + ": i/o timeout");
    };
    (void)search::fetchPage(unanswered, o);
  });

  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const int interims = ServeFlood("", "HTTP/1.1 100 Continue\r\n\r\n");
  const int extensions = ServeFlood(chunked, "1;" + std::string(1000, 'e') + "\r\nx\r\n");
  const int tiny_chunks = ServeFlood(chunked, "1\r\nx\r\n");
  BenchFlood("endless 100 Continue", 10, interims, options);
  BenchFlood("endless chunk extensions", 10, extensions, options);
  BenchFlood("endless one-byte chunks", 10, tiny_chunks, options);
  search::FetchOptions unbounded = options;
  unbounded.max_response_bytes = size_t{1} << 50;
  unbounded.timeout = std::chrono::seconds(2);
  BenchFlood("endless 100 Continue, no bound, 2 s deadline", 3, interims, unbounded);
  BenchFlood("endless chunk extensions, no bound, 2 s deadline", 3, extensions, unbounded);
  return 0;
}
