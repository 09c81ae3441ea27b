// A JSON reader with the decoding rules of Go's encoding/json, which MCP
// clients and the services we talk to are written against: strings with
// invalid UTF-8 or lone surrogate escapes read as U+FFFD, nesting is limited
// to 10000 levels, and a number either keeps its literal text or becomes a
// double (failing when it is out of range).
#include <cmath>
#include <optional>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "json/value.h"

namespace json {
namespace {

constexpr int kMaxDepth = 10000;

std::string CharText(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) {
    static const char kHex[] = "0123456789ABCDEF";
    unsigned char u = static_cast<unsigned char>(c);
    return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
  }
  return std::string("'") + c + "'";
}

// Out of line so the temporaries stay out of the recursive frames.
[[gnu::noinline]] void SetArray(Value& out, Array&& a) { out = Value::MakeArray(std::move(a)); }
[[gnu::noinline]] void SetObject(Value& out, Object&& o) { out = Value::MakeObject(std::move(o)); }

class Parser {
 public:
  Parser(std::string_view text, Numbers numbers) : s_(text), numbers_(numbers) {}

  base::Result<Document> ParseTop(bool allow_trailing) {
    Document doc;
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    if (!ParseValue(doc.value, 0, &doc.raw_members)) return base::Fail(error_);
    doc.end = pos_;
    if (!allow_trailing) {
      SkipSpace();
      if (pos_ < s_.size()) {
        return base::Fail("invalid character " + CharText(s_[pos_]) + " after top-level value");
      }
    }
    return doc;
  }

 private:
  std::unexpected<base::Error> Fail(std::string msg) { return base::Fail(std::move(msg)); }

  bool Error(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  bool ErrorAt(const char* context) {
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    return Error("invalid character " + CharText(s_[pos_]) + " " + context);
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool ParseValue(Value& out, int depth, std::vector<std::string_view>* raw_members) {
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    char c = s_[pos_];
    switch (c) {
      case '{': return ParseObject(out, depth + 1, raw_members);
      case '[': return ParseArray(out, depth + 1);
      case '"': return ParseStringValue(out);
      case 't': return ParseLiteral("true", true, out);
      case 'f': return ParseLiteral("false", false, out);
      case 'n': return ParseLiteral("null", std::nullopt, out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return ErrorAt("looking for beginning of value");
    }
  }

  // Kept out of ParseValue so that deep nesting costs small stack frames.
  [[gnu::noinline]] bool ParseStringValue(Value& out) {
    std::string str;
    if (!ParseString(str)) return false;
    out = Value::String(std::move(str));
    return true;
  }

  [[gnu::noinline]] bool ParseLiteral(std::string_view word, std::optional<bool> b, Value& out) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != word[i]) {
        return ErrorAt(("in literal " + std::string(word) + " (expecting " + CharText(word[i]) + ")").c_str());
      }
      ++pos_;
    }
    out = b ? Value::Bool(*b) : Value();
    return true;
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  [[gnu::noinline]] bool ParseNumber(Value& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] < '0' || s_[pos_] > '9') return ErrorAt("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      Digits();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (!Digits()) return ErrorAt("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (!Digits()) return ErrorAt("in exponent of numeric literal");
    }
    std::string text(s_.substr(start, pos_ - start));
    if (numbers_ == Numbers::Literal) {
      out = Value::NumberLiteral(std::move(text));
      return true;
    }
    double d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(d)) return Error("json: cannot unmarshal number " + text + " into Go value of type float64");
    out = Value::Number(d);
    return true;
  }

  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at pos_; -1 when they are not there.
  int Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = HexVal(s_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return ErrorAt("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
        char e = s_[pos_];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            int u = Hex4(pos_ + 1);
            if (u < 0) {
              // Point at the first bad hex digit, as a scanner would.
              size_t at = pos_ + 1;
              while (at < s_.size() && at < pos_ + 5 && HexVal(s_[at]) >= 0) ++at;
              pos_ = at;
              return ErrorAt("in \\u hexadecimal character escape");
            }
            pos_ += 4;
            char32_t r = static_cast<char32_t>(u);
            if (r >= 0xD800 && r < 0xE000) {
              // A surrogate counts only as the first half of a pair.
              if (r < 0xDC00 && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u') {
                int lo = Hex4(pos_ + 3);
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                  pos_ += 6;
                  base::AppendRune(out, r);
                  break;
                }
              }
              r = base::kReplacementChar;
            }
            base::AppendRune(out, r);
            break;
          }
          default:
            return ErrorAt("in string escape code");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t n;
      char32_t r = base::DecodeRune(s_.substr(pos_), &n);
      if (r == base::kReplacementChar && n == 1) {
        base::AppendRune(out, r);
      } else {
        out.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return Error("exceeded max depth");
    ++pos_;
    Array arr;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      SetArray(out, std::move(arr));
      return true;
    }
    while (true) {
      SkipSpace();
      arr.emplace_back();
      if (!ParseValue(arr.back(), depth, nullptr)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        SetArray(out, std::move(arr));
        return true;
      }
      return ErrorAt("after array element");
    }
  }

  bool ParseObject(Value& out, int depth, std::vector<std::string_view>* raw_members) {
    if (depth > kMaxDepth) return Error("exceeded max depth");
    ++pos_;
    Object obj;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      SetObject(out, std::move(obj));
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != '"') return ErrorAt("looking for beginning of object key string");
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != ':') return ErrorAt("after object key");
      ++pos_;
      SkipSpace();
      size_t start = pos_;
      obj.entries().push_back(Entry{std::move(key), Value()});
      if (!ParseValue(obj.entries().back().value, depth, nullptr)) return false;
      if (raw_members) raw_members->push_back(s_.substr(start, pos_ - start));
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        SetObject(out, std::move(obj));
        return true;
      }
      return ErrorAt("after object key:value pair");
    }
  }

  std::string_view s_;
  Numbers numbers_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

base::Result<Document> ParseDocument(std::string_view text, Numbers numbers, bool allow_trailing) {
  return Parser(text, numbers).ParseTop(allow_trailing);
}

base::Result<Value> Parse(std::string_view text, Numbers numbers) {
  auto doc = ParseDocument(text, numbers, false);
  if (!doc) return base::Fail(doc.error());
  return std::move(doc->value);
}

bool Valid(std::string_view text) { return ParseDocument(text, Numbers::Literal, false).has_value(); }

}  // namespace json
