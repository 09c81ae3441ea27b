// The writer. Escaping follows what browsers and Go's encoding/json clients
// expect of JSON that may end up inside HTML: <, > and & are escaped, and so
// are U+2028 and U+2029, which JavaScript once treated as line ends.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"
#include "json/value.h"
#include "json/word_scan.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What the writer does with an ASCII byte inside a string: 0 copy, else the
// short escape letter, or 'u' for \u00XX.
constexpr auto kEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

// Eight bytes at a time: nonzero when one of the bytes of `x` is not written
// as it is, or may start such a character (may flag bytes after such a byte
// too, never miss one).
constexpr uint64_t NotPlain(uint64_t x) {
  return HasControlOrHigh(x) | HasByte(x, '"') | HasByte(x, '\\') | HasByte(x, '<') |
         HasByte(x, '>') | HasByte(x, '&');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  size_t run = 0;  // start of bytes copied unchanged
  while (i < n) {
    for (uint64_t x; i + 8 <= n; i += 8) {
      std::memcpy(&x, p + i, 8);
      if (NotPlain(x) != 0) break;
    }
    for (unsigned char c; i < n && (c = static_cast<unsigned char>(p[i])) < 0x80 && kEscape[c] == 0;) {
      ++i;
    }
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      char e = kEscape[c];
      out.append(p + run, i - run);
      out.push_back('\\');
      if (e == 'u') {
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(e);
      }
      run = ++i;
      continue;
    }
    size_t size;
    char32_t r = base::DecodeRune(s.substr(i), &size);
    if (r == base::kReplacementChar && size == 1) {
      out.append(p + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(p + run, i - run);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      run = i;
      continue;
    }
    i += size;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  char buf[64];
  double abs = std::fabs(d);
  if (abs < 1e15 && d == std::trunc(d)) {
    // A whole number below 2^53 is exact: its shortest form is its digits.
    if (d == 0 && std::signbit(d)) {
      out += "-0";
      return;
    }
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, res.ptr);
    return;
  }
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // e-07 becomes e-7, as Go writes it.
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

namespace {

bool AppendWithin(std::string& out, const Value& v, size_t limit);

// Members in ascending byte order of their names; of duplicates the last.
bool AppendMembersWithin(std::string& out, const Object& obj, size_t limit) {
  out.push_back('{');
  bool first = true;
  for (const Entry* e : obj.SortedEntries()) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, e->key);
    out.push_back(':');
    if (!AppendWithin(out, e->value, limit)) return false;
  }
  out.push_back('}');
  return out.size() <= limit;
}

bool AppendWithin(std::string& out, const Value& v, size_t limit) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::Number:
      if (v.is_literal()) {
        out += v.literal_text();
      } else {
        AppendDouble(out, v.as_double());
      }
      break;
    case Kind::String: AppendString(out, v.as_string()); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendWithin(out, e, limit)) return false;
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: return AppendMembersWithin(out, v.as_object(), limit);
  }
  return out.size() <= limit;
}

}  // namespace

void AppendValue(std::string& out, const Value& v) { AppendWithin(out, v, SIZE_MAX); }


std::string Encode(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

base::Result<std::string> Compact(std::string_view raw) {
  if (!Valid(raw)) return base::Fail("invalid JSON text");
  std::string out;
  out.reserve(raw.size());
  const char* p = raw.data();
  size_t n = raw.size();
  size_t i = 0;
  while (i < n) {
    char c = p[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A string: keep its escapes as written, escape what the writer escapes.
    out.push_back('"');
    ++i;
    size_t run = i;
    while (i < n) {
      unsigned char b = static_cast<unsigned char>(p[i]);
      if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(p + run, i - run);
      if (b == '"') {
        out.push_back('"');
        ++i;
        break;
      }
      if (b == '\\') {
        out.push_back('\\');
        out.push_back(p[i + 1]);
        i += 2;
      } else if (b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        ++i;
      } else if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        ++i;
      } else {
        size_t size;
        char32_t r = base::DecodeRune(raw.substr(i), &size);
        if (r == base::kReplacementChar && size == 1) {
          out += "\\ufffd";
        } else if (r == 0x2028 || r == 0x2029) {
          out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
          out.append(raw.substr(i, size));
        }
        i += size;
      }
      run = i;
    }
  }
  return out;
}

std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool need_indent = false;  // an open bracket was just written
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out += "  ";
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c == '{' || c == '[') {
      out.push_back(c);
      need_indent = true;
    } else if (c == ',') {
      out.push_back(c);
      newline();
    } else if (c == ':') {
      out += ": ";
    } else if (c == '}' || c == ']') {
      if (need_indent) {
        need_indent = false;  // empty: {} or []
      } else {
        --depth;
        newline();
      }
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Inside a container, every element but the first follows a comma; the
  // first comes right after the bracket.
  if (depth_ > 0 && out_.back() != '{' && out_.back() != '[') out_.push_back(',');
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  ++depth_;
}

void Writer::EndObject() {
  out_.push_back('}');
  --depth_;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  ++depth_;
}

void Writer::EndArray() {
  out_.push_back(']');
  --depth_;
}

void Writer::Key(std::string_view k) {
  Separate();
  AppendString(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t n) {
  Separate();
  out_ += std::to_string(n);
}

void Writer::Double(double d) {
  Separate();
  AppendDouble(out_, d);
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Value(const json::Value& v) {
  Separate();
  AppendWithin(out_, v, limit_);
}

void Writer::Value(const json::Object& o) {
  Separate();
  AppendMembersWithin(out_, o, limit_);
}

void Writer::Raw(std::string_view encoded) {
  Separate();
  out_.append(encoded);
}

}  // namespace json
