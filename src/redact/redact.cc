#include "redact/redact.h"

#include <re2/re2.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "base/utf8.h"
#include "redact/redact_internal.h"

namespace redact {
namespace {

constexpr std::string_view kRedactedMark = "[redacted]";
constexpr std::string_view kLocalPathMark = "[local path]";

// The fixed rules. Group 1 of a pattern, which always starts where the match
// starts, is what stays in front of the mark; ReplaceAll finds its end by
// hand (see Kept). RE2 objects are thread-safe for matching, so one instance
// serves every thread.
//
// A credential may be written in double or single quotes (a JSON-escaped
// double quote too); the quoted text goes whole, quotes included. A quote
// that is never closed runs to the end of the line: everything after it was
// meant to be inside.
constexpr std::string_view kQuoted = R"((?:\\?"[^"\r\n]*"?|\\?'[^'\r\n]*'?))";

std::string Pattern(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// The token key may be spelled with percent-escapes for any of its letters
// (tok%65n=): a query is read with its keys decoded, so the endpoint check
// takes that spelling as the token, and so must this rule.
const RE2& TokenRule() {
  static const RE2 re(
      Pattern({R"((?i)((?:t|%[57]4)(?:o|%[46]f)(?:k|%[46]b)(?:e|%[46]5)(?:n|%[46]e)=))",
               "(?:", kQuoted, R"(|[^&\s"']+))"}));
  return re;
}
// The scheme word (Bearer, Basic, Token, Digest, any other) goes with the
// credential after it: masking only the word would send the credential on.
// The credential is a quoted text, one word, or a list of name=value
// parameters (Digest's username="..", realm="..", response="..", ...) whose
// values may be quoted and whose items are joined by a comma and spaces: the
// whole list goes, as every part of it is a piece of the one credential.
const RE2& AuthorizationRule() {
  static const RE2 re(Pattern({R"((?i)(authorization:\s*)(?:[a-z0-9-]+\s+)?)",
                               "(?:", kQuoted, R"(|[^\s"']))", "(?:=", kQuoted,
                               R"(|,[ \t]*[^\s"',=]+=)", kQuoted, R"(?|[^\s"'])*)"}));
  return re;
}
const RE2& TildeRule() {
  static const RE2 re("~/(?:Dev|\\.config|\\.cache)(?:/[^\\s\"']*)?");
  return re;
}
const RE2& AbsolutePathRule() {
  static const RE2 re("(^|[\\s\"'=:(])(/[^/\\s\"'<>][^\\s\"'<>]*)");
  return re;
}

// The text the patterns run on. RE2 never matches a byte that is not valid
// UTF-8, so a negated class would stop at one and let the rest of a secret
// through. Such bytes are matched as U+FFFD, one character each (as a Go
// regexp reads them), while the output keeps the original bytes.
class ScanText {
 public:
  explicit ScanText(std::string_view text) : text_(text) {
    if (base::ValidUTF8(text)) {
      scan_ = text;
      return;
    }
    original_.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size();) {
      size_t size = 0;
      char32_t c = base::DecodeRune(text.substr(i), &size);
      if (c == base::kReplacementChar && size == 1) {
        owned_ += "\xEF\xBF\xBD";
        original_.insert(original_.end(), 3, i);
      } else {
        owned_.append(text.substr(i, size));
        for (size_t k = 0; k < size; ++k) original_.push_back(i + k);
      }
      i += size;
    }
    original_.push_back(text.size());
    scan_ = owned_;
  }

  std::string_view scan() const { return scan_; }
  // The offset in the original text of offset `pos` of scan(); `pos` is
  // always a character boundary.
  size_t Original(size_t pos) const { return original_.empty() ? pos : original_[pos]; }
  // The original bytes between two offsets of scan().
  std::string_view Slice(size_t from, size_t to) const {
    return text_.substr(Original(from), Original(to) - Original(from));
  }

 private:
  std::string_view text_;
  std::string_view scan_;
  std::string owned_;
  std::vector<size_t> original_;
};

// What \s matches in the patterns.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// How much of a match its rule keeps in front of the mark: group 1 of the
// rule's pattern, found by hand. Asking RE2 for a group runs its submatch
// engine over every match, which costs more than the search itself once
// matches are long (a Digest parameter list); without groups it finds the
// whole match with its fast automata alone.
using Kept = size_t (*)(std::string_view match);

size_t KeepNothing(std::string_view) { return 0; }
// "token=" or a spelling of it: the key holds no "=", escaped or not.
size_t KeepTokenKey(std::string_view match) { return match.find('=') + 1; }
// "authorization:" (ASCII under any case folding) and all the white space
// after it, which the credential pattern cannot start with.
size_t KeepAuthorizationName(std::string_view match) {
  size_t kept = std::string_view("authorization:").size();
  while (kept < match.size() && IsPatternSpace(match[kept])) ++kept;
  return kept;
}
// The one ASCII character before a path, unless the path starts the text.
size_t KeepPathLead(std::string_view match) { return match.front() == '/' ? 0 : 1; }

// Replaces every non-overlapping match of `re`, left to right, by what
// `kept` keeps of it followed by `mark`.
std::string ReplaceAll(std::string_view text, const RE2& re, Kept kept, std::string_view mark) {
  ScanText scan_text(text);
  std::string_view scan = scan_text.scan();
  re2::StringPiece input(scan.data(), scan.size());
  re2::StringPiece match;
  std::string out;
  size_t last = 0;  // end of the previous match, in scan offsets
  size_t pos = 0;
  while (pos <= scan.size() && re.Match(input, pos, scan.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - scan.data());
    size_t end = start + match.size();
    out.append(scan_text.Slice(last, start));
    out.append(scan_text.Slice(start, start + kept(scan.substr(start, match.size()))));
    out.append(mark);
    last = end;
    if (end == start) {
      // None of the rules matches empty text; step over one character anyway
      // so that a future rule cannot loop.
      if (end == scan.size()) break;
      size_t size = 0;
      base::DecodeRune(scan.substr(end), &size);
      out.append(scan_text.Slice(end, end + size));
      last = end + size;
    }
    pos = last;
  }
  if (last == 0 && out.empty()) return std::string(text);
  out.append(scan_text.Slice(last, scan.size()));
  return out;
}

bool StopsPath(char c) { return IsPatternSpace(c) || c == '"' || c == '\''; }

// The home rule: `home` literally, anywhere and case-sensitive, with the path
// below it, as the pattern QuoteMeta(home) + "(?:/[^\s\"']*)?" would match.
// Done by hand: a literal needs no escaping, and no pattern is compiled per
// call. Bytes of multi-byte or invalid characters never stop the path, just
// as U+FFFD or any non-ASCII character does not.
std::string ReplaceHome(std::string_view text, std::string_view home) {
  std::string out;
  size_t last = 0;
  for (size_t found = text.find(home); found != std::string_view::npos;
       found = text.find(home, last)) {
    size_t end = found + home.size();
    if (end < text.size() && text[end] == '/') {
      ++end;
      while (end < text.size() && !StopsPath(text[end])) ++end;
    }
    out.append(text.substr(last, found - last));
    out.append(kLocalPathMark);
    last = end;
  }
  if (last == 0 && out.empty()) return std::string(text);
  out.append(text.substr(last));
  return out;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string filepathCleanForPattern(std::string_view dir) {
  std::string out(dir);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Redactor::Redactor(std::string_view home) : home_(filepathCleanForPattern(home)) {}

Redactor Redactor::FromEnvironment() {
  const char* home = std::getenv("HOME");
  return Redactor(home != nullptr ? home : "");
}

std::function<std::string(std::string_view)> Redactor::StringFunction() const {
  return [copy = *this](std::string_view text) { return copy.redactBridgeString(text); };
}

std::string Redactor::redactBridgeString(std::string_view text) const {
  std::string s(text);
  if (s.find('=') != std::string::npos) s = ReplaceAll(s, TokenRule(), KeepTokenKey, kRedactedMark);
  if (s.find(':') != std::string::npos) {
    s = ReplaceAll(s, AuthorizationRule(), KeepAuthorizationName, kRedactedMark);
  }
  if (!home_.empty()) s = ReplaceHome(s, home_);
  if (s.find("~/") != std::string::npos) s = ReplaceAll(s, TildeRule(), KeepNothing, kLocalPathMark);
  if (s.find('/') != std::string::npos) {
    s = ReplaceAll(s, AbsolutePathRule(), KeepPathLead, kLocalPathMark);
  }
  return s;
}

bool bridgeSensitiveKey(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  std::string lower = IsASCII(trimmed) ? base::ToLowerASCII(trimmed) : base::ToLower(trimmed);
  return lower == "token" || lower == "apikey" || lower == "api_key" ||
         lower == "authorization" || lower == "implementation_prompt";
}

void Redactor::redactBridgeValueInPlace(json::Value& value, bool schema) const {
  switch (value.kind()) {
    case json::Kind::Object:
      for (json::Entry& entry : value.as_object().entries()) {
        if (!schema && bridgeSensitiveKey(entry.key)) {
          entry.value = json::Value::String(std::string(kRedactedMark));
        } else {
          redactBridgeValueInPlace(entry.value, schema || entry.key == "inputSchema");
        }
      }
      return;
    case json::Kind::Array:
      for (json::Value& element : value.as_array()) redactBridgeValueInPlace(element, schema);
      return;
    case json::Kind::String:
      value = json::Value::String(redactBridgeString(value.as_string()));
      return;
    default:
      return;
  }
}

json::Value Redactor::redactBridgeValueInContext(const json::Value& value, bool schema) const {
  json::Value out = value;
  redactBridgeValueInPlace(out, schema);
  return out;
}

json::Value Redactor::redactBridgeValue(const json::Value& value) const {
  return redactBridgeValueInContext(value, false);
}

std::string Redactor::redactBridgePayload(std::string_view payload) const {
  base::Result<json::Value> decoded = json::Parse(payload, json::Numbers::Double);
  if (!decoded) return redactBridgeString(payload);
  redactBridgeValueInPlace(*decoded, false);
  return json::Encode(*decoded);
}

}  // namespace redact
