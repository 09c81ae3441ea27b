#include "search/site_search.h"

#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/quote.h"
#include "base/utf8.h"
#include "search/html_entities.h"
#include "search/page_text.h"
#include "search/site_search_internal.h"

namespace search {
namespace {

// Queued plus visited URLs stay below this many times the page limit.
constexpr size_t kQueueFactor = 4;

const char* const kStopped = "site search stopped";

const RE2& LinkPattern() {
  static const RE2 re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2("(?is)<a[^>]+href\\s*=\\s*[\"']([^\"']+)[\"']", options);
  }();
  return re;
}

// A page in the queue: the URL written back, which is its identity in the
// queue and the visited set and the name it is listed under, beside the URL
// itself, which is what is fetched.
struct Queued {
  std::string text;
  net::URL url;
};

// The links of a page one at a time, as extractLinks finds them but without
// its de-duplication: a walker that can queue only a few more links stops
// reading there and pays nothing for the rest of the page. `html` and `base`
// must outlive the scanner.
class LinkScanner {
 public:
  LinkScanner(std::string_view html, const net::URL& base) : rest_(html), base_(base) {}
  // The next link that normalizeLink keeps, resolved; nothing at the end.
  std::optional<net::URL> Next();

 private:
  std::string_view rest_;
  const net::URL& base_;
};

// The fetches of one walk. A page is started on a thread of its own and held
// until the walk takes it, so no more than `lanes` bodies wait at once. What
// is still running when the walk ends is told to stop (a fetch ends soon
// after a stop request) and waited for, so no thread outlives the call.
class Lanes {
 public:
  Lanes(const FetchOptions& options, const CrawlOptions& crawl)
      : options_(options),
        fetch_(crawl.fetch ? crawl.fetch : PageFetch(fetchPage)),
        forward_(options.stop, Forward{stop_}) {
    options_.stop = stop_.get_token();
  }
  ~Lanes() {
    stop_.request_stop();
    for (auto& [url, slot] : slots_) slot->thread.join();
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  size_t started() const { return started_; }
  size_t Held() const { return slots_.size(); }
  bool Holds(const Queued& page) const { return slots_.contains(page.text); }

  // Starts fetching `page`. Without a thread to run it on, the fetch waits
  // for its turn and runs then, on the walk's own thread.
  void Start(const Queued& page) {
    auto slot = std::make_unique<Slot>();
    try {
      slot->thread = std::thread([this, s = slot.get(), url = page.url] {
        base::Result<Page> page = Fetch(url);
        std::lock_guard lock(mu_);
        s->page = std::move(page);
        done_.notify_all();
      });
    } catch (const std::system_error&) {
      return;
    }
    ++started_;
    slots_.emplace(page.text, std::move(slot));
  }

  // The answer for `page`, waited for when it was started, else fetched here.
  base::Result<Page> Take(const Queued& page) {
    auto it = slots_.find(page.text);
    if (it == slots_.end()) {
      ++started_;
      return Fetch(page.url);
    }
    std::unique_ptr<Slot> slot = std::move(it->second);
    slots_.erase(it);
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return slot->page.has_value(); });
    }
    slot->thread.join();
    return std::move(*slot->page);
  }

 private:
  struct Slot {
    std::optional<base::Result<Page>> page;  // set once, under mu_
    std::thread thread;
  };
  struct Forward {
    std::stop_source source;
    void operator()() { source.request_stop(); }
  };

  base::Result<Page> Fetch(const net::URL& url) const {
    try {
      return fetch_(url, options_);
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    } catch (...) {
      return base::Fail("fetch failed");
    }
  }

  FetchOptions options_;  // with the walk's own stop token
  const PageFetch fetch_;
  std::stop_source stop_;
  std::stop_callback<Forward> forward_;  // the caller's stop request stops ours
  std::mutex mu_;
  std::condition_variable done_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;  // by URL text: started, not yet taken
  size_t started_ = 0;
};

}  // namespace

bool sameHost(const net::URL& a, const net::URL& b) { return base::EqualFold(a.Hostname(), b.Hostname()); }

base::Result<std::optional<net::URL>> normalizeLink(std::string_view href, const net::URL& base) {
  std::string decoded = UnescapeHTML(href, RefContext::kAttribute);
  std::string_view link = base::TrimSpace(decoded);
  if (link.empty() || link[0] == '#') return std::nullopt;
  std::string lower = base::ToLower(link);
  for (std::string_view skipped : {"mailto:", "tel:", "javascript:", "data:"}) {
    if (lower.starts_with(skipped)) return std::nullopt;
  }
  auto ref = net::ParseURL(link);
  if (!ref) return base::Fail(net::ParseError(link, ref.error()));
  auto resolved = net::ResolveReference(base, *ref);
  if (!resolved) return base::Fail(resolved.error());
  if (resolved->scheme != "http" && resolved->scheme != "https") return std::nullopt;
  resolved->fragment.clear();
  resolved->has_fragment = false;
  return std::optional<net::URL>(std::move(*resolved));
}

std::optional<net::URL> LinkScanner::Next() {
  re2::StringPiece input(rest_.data(), rest_.size());
  re2::StringPiece href;
  while (RE2::FindAndConsume(&input, LinkPattern(), &href)) {
    auto link = normalizeLink(std::string_view(href.data(), href.size()), base_);
    if (!link || !*link) continue;
    rest_ = std::string_view(input.data(), input.size());
    return std::move(*link);
  }
  rest_ = {};
  return std::nullopt;
}

std::vector<net::URL> extractLinks(std::string_view html, const net::URL& base) {
  std::vector<net::URL> links;
  std::unordered_set<std::string> seen;
  LinkScanner scanner(html, base);
  while (std::optional<net::URL> link = scanner.Next()) {
    if (!seen.insert(link->String()).second) continue;
    links.push_back(std::move(*link));
  }
  return links;
}

base::Result<std::string> searchSiteLinks(const net::URL& start, std::string_view query,
                                          int max_results, int max_pages, bool same_host_only,
                                          const FetchOptions& options, const CrawlOptions& crawl) {
  struct PageMatch {
    std::string url;
    std::string snippet;
  };
  const std::string start_text = start.String();
  const size_t page_limit = static_cast<size_t>(max_pages);
  const size_t result_limit = static_cast<size_t>(max_results);
  const size_t queue_bound = kQueueFactor * page_limit;
  const size_t lanes_wanted = static_cast<size_t>(std::max(crawl.lanes, 1));
  std::deque<Queued> queue{{start_text, start}};
  std::unordered_set<std::string> visited;
  std::vector<PageMatch> matches;
  {
    Lanes lanes(options, crawl);
    while (!queue.empty() && visited.size() < page_limit && matches.size() < result_limit) {
      if (options.stop.stop_requested()) return base::Fail(kStopped);
      Queued current = std::move(queue.front());
      queue.pop_front();
      if (visited.contains(current.text)) continue;
      // Start this page and the next unvisited ones in queue order: the very
      // pages, in the very order, that a walk of one page at a time fetches
      // next. With at most the page limit started in all, every one of them
      // is visited unless the result limit ends the walk first.
      if (lanes_wanted > 1) {
        auto fill = [&](const Queued& page) {
          if (lanes.Held() >= lanes_wanted || lanes.started() >= page_limit) return false;
          if (!visited.contains(page.text) && !lanes.Holds(page)) lanes.Start(page);
          return true;
        };
        if (fill(current)) {
          for (const Queued& next : queue) {
            if (!fill(next)) break;
          }
        }
      }
      visited.insert(current.text);
      auto page = lanes.Take(current);
      if (!page) continue;
      std::vector<std::string> snippets = findSnippets(
          pageText(page->body), query, static_cast<int>(result_limit - matches.size()));
      if (!snippets.empty()) matches.push_back({current.text, std::move(snippets.front())});
      if (visited.size() >= page_limit || matches.size() >= result_limit) break;
      if (visited.size() + queue.size() >= queue_bound) continue;
      const net::URL* final_url = &page->final_url;
      // Links are read only while one more can be queued. A link already
      // met on this page is passed over: it was queued then, or skipped for
      // a reason that still holds (its host, or a visit before this page).
      std::unordered_set<std::string> queued_here;
      LinkScanner links(page->body, *final_url);
      while (visited.size() + queue.size() < queue_bound) {
        std::optional<net::URL> link = links.Next();
        if (!link) break;
        std::string text = link->String();
        if (queued_here.contains(text)) continue;
        if (same_host_only && !sameHost(*final_url, *link)) continue;
        if (visited.contains(text)) continue;
        queued_here.insert(text);
        queue.push_back({std::move(text), std::move(*link)});
      }
    }
  }
  if (options.stop.stop_requested()) return base::Fail(kStopped);

  if (matches.empty()) {
    return "No matches for " + base::Quote(query) + " found in " + std::to_string(visited.size()) +
           " visited pages from " + start_text + ".";
  }
  std::string out = std::to_string(matches.size()) + " matches for " + base::Quote(query) +
                    " in " + std::to_string(visited.size()) + " visited pages from " + start_text +
                    ":\n";
  for (size_t i = 0; i < matches.size(); ++i) {
    out += std::to_string(i + 1) + ". " + matches[i].url + "\n" + matches[i].snippet + "\n";
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace search
