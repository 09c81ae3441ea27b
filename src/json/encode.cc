// The writer. Escaping follows what browsers and Go's encoding/json clients
// expect of JSON that may end up inside HTML: <, > and & are escaped, and so
// are U+2028 and U+2029, which JavaScript once treated as line ends.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"
#include "json/value.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendObject(std::string& out, const Object& obj) {
  // Members in ascending byte order of their names; of duplicates the last.
  std::vector<const Entry*> order;
  order.reserve(obj.entries().size());
  for (const Entry& e : obj.entries()) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry* a, const Entry* b) { return a->key < b->key; });
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, order[i]->key);
    out.push_back(':');
    AppendValue(out, order[i]->value);
  }
  out.push_back('}');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of bytes copied unchanged
  auto flush = [&](size_t upto) {
    out.append(s.data() + run, upto - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      run = i;
      continue;
    }
    size_t n;
    char32_t r = base::DecodeRune(s.substr(i), &n);
    if (r == base::kReplacementChar && n == 1) {
      flush(i);
      out += "\\ufffd";
      ++i;
      run = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  char buf[64];
  double abs = std::fabs(d);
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

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Number:
      if (v.is_literal()) {
        out += v.literal_text();
      } else {
        AppendDouble(out, v.as_double());
      }
      return;
    case Kind::String: AppendString(out, v.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: AppendObject(out, v.as_object()); return;
  }
}

std::string Encode(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

base::Result<std::string> Compact(std::string_view raw) {
  if (!Valid(raw)) return base::Fail("invalid JSON text");
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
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
    while (i < raw.size()) {
      unsigned char b = static_cast<unsigned char>(raw[i]);
      if (b == '"') {
        out.push_back('"');
        ++i;
        break;
      }
      if (b == '\\') {
        out.push_back('\\');
        out.push_back(raw[i + 1]);
        i += 2;
        continue;
      }
      if (b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        ++i;
        continue;
      }
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        ++i;
        continue;
      }
      size_t n;
      char32_t r = base::DecodeRune(raw.substr(i), &n);
      if (r == base::kReplacementChar && n == 1) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(raw.substr(i, n));
      }
      i += n;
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
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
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
  AppendValue(out_, v);
}

void Writer::Raw(std::string_view encoded) {
  Separate();
  out_.append(encoded);
}

}  // namespace json
