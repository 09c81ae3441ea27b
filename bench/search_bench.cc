// Times the text work of web_search on the largest input a fetch can return
// (2 MiB): pageText + findSnippets over a page, and parseDuckDuckGoResults
// over a result page. Target: each under 20 ms. Prints the best and median
// of several runs per case.
//
// Fresh memory is costly on some virtual machines (first touch of a 2 MiB
// buffer took 15-30 ms where this was written), and the allocator hands
// large buffers back to the system after each run. The "cold" lines show a
// run as a new process would do it; the others run with the allocator told to
// keep its memory, which measures the work itself.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "search/fetch.h"
#include "search/page_text.h"
#include "search/web_results.h"

namespace {

constexpr size_t kSize = search::kMaxBodyBytes;

// An article-like page: paragraphs with markup, references, some non-ASCII
// text, a script and a style block now and then; "Needle" every ~50 KiB.
std::string articlePage() {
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
std::string resultPage(bool titled) {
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

void bench(const char* name, int runs, const std::function<size_t()>& body) {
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
  const std::string article = articlePage();
  const std::string titled = resultPage(true);
  const std::string untitled = resultPage(false);
  const int runs = 15;

  bench("cold: pageText + findSnippets, no hit (2 MiB)", 1, [&] {
    return search::findSnippets(search::pageText(article), "absent words", 10).size();
  });
  bench("cold: parseDuckDuckGoResults, no titles (2 MiB)", 1,
        [&] { return search::parseDuckDuckGoResults(untitled, 10).size(); });
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  bench("pageText (2 MiB article)", runs, [&] { return search::pageText(article).size(); });
  const std::string text = search::pageText(article);
  bench("findSnippets, 10 hits (2 MiB article)", runs,
        [&] { return search::findSnippets(text, "needle", 10).size(); });
  bench("findSnippets, no hit (2 MiB article)", runs,
        [&] { return search::findSnippets(text, "absent words", 10).size(); });
  bench("pageText + findSnippets, no hit (2 MiB article)", runs, [&] {
    return search::findSnippets(search::pageText(article), "absent words", 10).size();
  });
  bench("parseDuckDuckGoResults, 10 of many (2 MiB)", runs,
        [&] { return search::parseDuckDuckGoResults(titled, 10).size(); });
  bench("parseDuckDuckGoResults, no titles (2 MiB)", runs,
        [&] { return search::parseDuckDuckGoResults(untitled, 10).size(); });
  return 0;
}
