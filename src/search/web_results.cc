#include "search/web_results.h"

#include <re2/re2.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "net/url.h"
#include "search/bot_check.h"
#include "search/html_entities.h"
#include "search/html_scan.h"
#include "search/page_text.h"
#include "search/web_results_internal.h"

namespace search {
namespace {

RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return options;
}

const RE2& TitlePattern() {
  static const RE2 re("(?is)<a[^>]+class=\"result__a\"[^>]+href=\"([^\"]+)\"[^>]*>(.*?)</a>",
                      ByteOptions());
  return re;
}
const RE2& SnippetPattern() {
  static const RE2 re("(?is)<a[^>]+class=\"result__snippet\"[^>]*>(.*?)</a>", ByteOptions());
  return re;
}

// The challenge page's markup, tag by tag: the opening of an element with a
// class word that begins with anomaly-modal; a form's opening tag; in that
// tag, the id challenge-form and an action whose path ends in /anomaly.js.
const RE2& ModalPattern() {
  static const RE2 re(
      "(?i)<[a-z][^>]*?\\sclass\\s*=\\s*(?:\"(?:[^\"]*\\s)?|'(?:[^']*\\s)?)?anomaly-modal",
      ByteOptions());
  return re;
}
const RE2& FormPattern() {
  static const RE2 re("(?i)(<form\\s[^>]*>?)", ByteOptions());
  return re;
}
const RE2& ChallengeIDPattern() {
  static const RE2 re(
      "(?i)\\sid\\s*=\\s*(?:\"challenge-form\"|'challenge-form'|challenge-form(?:[\\s/>]|$))",
      ByteOptions());
  return re;
}
const RE2& ChallengeActionPattern() {
  static const RE2 re("(?i)\\saction\\s*=\\s*[\"']?[^\"'\\s>?#]*/anomaly\\.js(?:[\"'\\s>?#]|$)",
                      ByteOptions());
  return re;
}

std::string_view View(const re2::StringPiece& s) { return {s.data(), s.size()}; }

constexpr std::string_view kResultsUserAgent = "Mozilla/5.0 (compatible; tovrik-mcp/1.0)";

const char* const kStopped = "web search stopped";

constexpr std::string_view kBlockOpen = "<div class=\"result results_links";
constexpr std::string_view kClassOpen = "<div class=\"";

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether the class attribute of the block's opening tag holds `word`.
bool HasClassWord(std::string_view block, std::string_view word) {
  if (!EqualFoldAt(block, 0, kClassOpen)) return false;
  std::string_view classes = block.substr(kClassOpen.size());
  classes = classes.substr(0, classes.find('"'));
  for (size_t i = 0; i < classes.size();) {
    while (i < classes.size() && IsHTMLSpace(classes[i])) ++i;
    size_t from = i;
    while (i < classes.size() && !IsHTMLSpace(classes[i])) ++i;
    if (i - from == word.size() && EqualFoldAt(classes, from, word)) return true;
  }
  return false;
}

// Whether `text` starts with a scheme followed by "://".
bool IsAbsoluteURL(std::string_view text) {
  size_t colon = net::SchemeEnd(text);
  return colon != std::string_view::npos && text.substr(colon + 1).starts_with("//");
}

// normalizeDuckDuckGoURL of `link`, given its parse (null when it does not
// parse), so that a hit's link is parsed once for the ad check and this.
std::string TargetOf(std::string_view link, const net::URL* url) {
  if (url == nullptr) return std::string(link);
  std::string value = net::QueryValue(url->raw_query, "uddg");
  if (value.empty()) return std::string(link);
  // The result host's redirect decodes the value once, so an absolute URL by
  // then is the target as it was meant: decoding it again would turn its
  // own escapes (%26 in a query value, %23, %2F, %20, a "+") into other
  // characters and the URL into another.
  if (IsAbsoluteURL(value)) return value;
  auto twice = net::QueryUnescape(value);
  return twice ? *twice : value;
}

}  // namespace

bool FindResultBlock(std::string_view html, size_t pos, size_t* start, size_t* end) {
  static constexpr std::string_view kOpen = "<div";
  static constexpr std::string_view kClose = "</div";
  size_t from = FindFold(html, kBlockOpen, pos);
  if (from == std::string_view::npos) return false;
  *start = from;
  int depth = 1;
  for (size_t at = from + kBlockOpen.size();;) {
    size_t tag = html.find('<', at);
    if (tag == std::string_view::npos) {
      *end = html.size();
      return true;
    }
    if (EqualFoldAt(html, tag, kClose)) {
      at = tag + kClose.size();
      if (--depth == 0) {
        *end = at < html.size() && html[at] == '>' ? at + 1 : at;
        return true;
      }
      continue;
    }
    if (EqualFoldAt(html, tag, kBlockOpen)) {
      *end = tag;
      return true;
    }
    if (EqualFoldAt(html, tag, kOpen)) ++depth;
    at = tag + 1;
  }
}

bool IsSponsored(std::string_view block, const net::URL* href) {
  if (HasClassWord(block, "result--ad")) return true;
  if (href == nullptr || href->path != "/y.js") return false;
  // A relative link points into the result page's own host.
  std::string host = base::ToLowerASCII(href->Hostname());
  return host.empty() || host == "duckduckgo.com" || host.ends_with(".duckduckgo.com");
}

std::vector<SearchResult> parseDuckDuckGoResults(std::string_view html, int limit) {
  std::vector<SearchResult> results;
  size_t pos = 0;
  size_t start = 0;
  size_t end = 0;
  while (static_cast<int>(results.size()) < limit && FindResultBlock(html, pos, &start, &end)) {
    pos = end;
    const re2::StringPiece block(html.data() + start, end - start);
    std::string_view text(block.data(), block.size());
    // The literal class attribute must stand in the block for its pattern to
    // match; looking for it first spares RE2 most blocks of a page without
    // hits.
    re2::StringPiece title[3];
    if (FindFold(text, "class=\"result__a\"") == std::string_view::npos ||
        !TitlePattern().Match(block, 0, block.size(), RE2::UNANCHORED, title, 3)) {
      continue;
    }
    std::string href = UnescapeHTML(View(title[1]), RefContext::kAttribute);
    auto parsed = net::ParseURL(href);
    const net::URL* url = parsed ? &*parsed : nullptr;
    if (IsSponsored(text, url)) continue;
    re2::StringPiece snippet[2];
    SearchResult hit;
    if (FindFold(text, "class=\"result__snippet\"") != std::string_view::npos &&
        SnippetPattern().Match(block, 0, block.size(), RE2::UNANCHORED, snippet, 2)) {
      hit.snippet = cleanupHTML(View(snippet[1]));
    }
    hit.title = cleanupHTML(View(title[2]));
    hit.url = TargetOf(href, url);
    results.push_back(std::move(hit));
  }
  return results;
}

bool IsBotCheck(std::string_view html) {
  if (FindFold(html, "anomaly-modal") != std::string_view::npos &&
      RE2::PartialMatch(html, ModalPattern())) {
    return true;
  }
  if (FindFold(html, "challenge-form") == std::string_view::npos) return false;
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece tag;
  while (RE2::FindAndConsume(&input, FormPattern(), &tag)) {
    if (RE2::PartialMatch(tag, ChallengeIDPattern()) &&
        RE2::PartialMatch(tag, ChallengeActionPattern())) {
      return true;
    }
  }
  return false;
}

std::string normalizeDuckDuckGoURL(std::string_view link) {
  auto url = net::ParseURL(link);
  return TargetOf(link, url ? &*url : nullptr);
}

base::Result<std::string> searchWeb(std::string_view query, int limit,
                                    const FetchOptions& options) {
  Request request{options.results_endpoint, {{"User-Agent", std::string(kResultsUserAgent)}}};
  request.url.raw_query = "q=" + net::QueryEscape(query);
  if (options.stop.stop_requested()) return base::Fail(kStopped);
  BotCheckPause& pause = *options.bot_check_pause;
  if (pause.Running()) return base::Fail(std::string(kBotCheckMessage));
  auto page = fetchHTTP(request, options);
  if (!page) return base::Fail(page.error());
  if (options.stop.stop_requested()) return base::Fail(kStopped);
  // A bot check and a throttled client's 202 are pages without results;
  // saying "no results" then would report a failure as a success. A page
  // with hits is no bot check, so only the others are looked at.
  std::vector<SearchResult> results;
  if (page->status != 202) results = parseDuckDuckGoResults(page->body, limit);
  if (results.empty() && IsBotCheck(page->body)) {
    pause.Start();
    return base::Fail(std::string(kBotCheckMessage));
  }
  if (page->status == 202) return base::Fail("website returned " + page->status_text);
  if (results.empty()) return "No web results found for " + base::Quote(query) + ".";
  std::string out = std::to_string(results.size()) + " web results for " + base::Quote(query) +
                    ":\n";
  for (size_t i = 0; i < results.size(); ++i) {
    out += std::to_string(i + 1) + ". " + results[i].title + "\n" + results[i].url + "\n" +
           results[i].snippet + "\n";
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace search
