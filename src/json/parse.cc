// A JSON reader with the decoding rules of Go's encoding/json, which MCP
// clients and the services we talk to are written against: strings with
// invalid UTF-8 or lone surrogate escapes read as U+FFFD, nesting is limited
// to 10000 levels, and a number either keeps its literal text or becomes a
// double (failing when it is out of range).
//
// The input may be hostile, so no shape may be slow or costly: the reader
// keeps its own stack (no recursion), checks text it need not keep without
// building anything, copies runs of plain string bytes at once, and before
// building a list or object counts its elements in a quick structural scan,
// so that every container is allocated once at its exact size.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"
#include "json/record.h"
#include "json/value.h"
#include "json/word_scan.h"

namespace json {

const base::ErrorIdentity kSyntaxErrorIdentity{};

namespace {

constexpr size_t kMaxDepth = 10000;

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

// What a byte means inside a string.
enum : uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };

constexpr auto kStringByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 ? kControl : c >= 0x80 ? kHigh : kPlain;
  }
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

// Eight bytes at a time: nonzero when one of the bytes of `x` is a quote, a
// backslash, a control character or not ASCII (may flag bytes after such a
// byte too, never miss one).
constexpr uint64_t SpecialInString(uint64_t x) {
  return HasControlOrHigh(x) | HasByte(x, '"') | HasByte(x, '\\');
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The element count of every list and object of the value that starts at
// `from` (a '[' or '{'), in the order they open. Only structure is looked
// at: for valid JSON the counts are exact; for anything else they are
// merely bounded by the input's length, and the parse fails anyway. Stops
// when the value closes or nesting passes the limit.
void CountElements(std::string_view s, size_t from, std::vector<uint32_t>& counts,
                   std::vector<uint32_t>& open) {
  counts.clear();
  open.clear();
  const char* p = s.data();
  size_t n = s.size();
  for (size_t i = from; i < n; ++i) {
    switch (p[i]) {
      case '"':
        for (++i; i < n; ++i) {
          if (p[i] == '"') break;
          if (p[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{': {
        if (open.size() >= kMaxDepth) return;
        open.push_back(static_cast<uint32_t>(counts.size()));
        size_t j = i + 1;
        while (j < n && IsSpace(p[j])) ++j;
        bool empty = j < n && (p[j] == ']' || p[j] == '}');
        counts.push_back(empty ? 0 : 1);
        break;
      }
      case ']':
      case '}':
        if (open.empty()) return;
        open.pop_back();
        if (open.empty()) return;
        break;
      case ',':
        if (!open.empty()) ++counts[open.back()];
        break;
      default:
        break;
    }
  }
}

struct Frame {
  Value* container;  // null when the value is only checked
  bool object;
};

// The open lists and objects: the first levels inside the parser, deeper
// ones on the heap, so that an everyday message allocates nothing for them.
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Frame& operator[](size_t i) { return i < kInline ? inline_[i] : deep_[i - kInline]; }
  Frame& back() { return (*this)[size_ - 1]; }
  void push_back(Frame f) {
    if (size_ < kInline) {
      inline_[size_] = f;
    } else {
      deep_.push_back(f);
    }
    ++size_;
  }
  void pop_back() {
    --size_;
    if (size_ >= kInline) deep_.pop_back();
  }
  void clear() {
    size_ = 0;
    deep_.clear();
  }

 private:
  static constexpr size_t kInline = 32;
  Frame inline_[kInline];
  std::vector<Frame> deep_;
  size_t size_ = 0;
};

// Below this many bytes of input the element counts are not worth a scan:
// containers just grow.
constexpr size_t kCountFrom = 4096;

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, Numbers numbers) : s_(text), numbers_(numbers) {}

  base::Result<Document> ParseTop(bool allow_trailing) {
    Document doc;
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    if (!ReadValue(&doc.value, 0)) return Failure();
    if (!Finish(allow_trailing)) return Failure();
    doc.end = end_;
    return doc;
  }

  base::Result<Record> ParseRecordTop(bool allow_trailing, std::span<const Field> fields) {
    Record rec;
    rec.members.reserve(4);
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    if (s_[pos_] == '{') {
      rec.kind = Kind::Object;
      if (!ReadMembers(rec, fields)) return Failure();
    } else {
      char c = s_[pos_];
      rec.kind = c == '[' ? Kind::Array
                 : c == '"' ? Kind::String
                 : c == 't' || c == 'f' ? Kind::Bool
                 : c == 'n' ? Kind::Null
                            : Kind::Number;
      if (!ReadValue(nullptr, 0)) return Failure();
    }
    if (!Finish(allow_trailing)) return Failure();
    rec.end = end_;
    return rec;
  }

  bool CheckOnly() {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    return ReadValue(nullptr, 0) && Finish(false);
  }

 private:
  // Values are built in place, in slots that are always fresh nulls.
  static void SetLiteral(Value* v, std::string_view text) {
    new (&v->str_) std::string(text);
    v->kind_ = Kind::Number;
    v->literal_ = true;
  }
  static void SetDouble(Value* v, double d) {
    v->num_ = d;
    v->kind_ = Kind::Number;
  }
  static std::string* SetString(Value* v) {
    new (&v->str_) std::string();
    v->kind_ = Kind::String;
    return &v->str_;
  }
  static void SetBool(Value* v, bool b) {
    v->bool_ = b;
    v->kind_ = Kind::Bool;
  }
  static void SetArray(Value* v, size_t count) {
    new (&v->arr_) Array();
    v->kind_ = Kind::Array;
    v->arr_.reserve(count);
  }
  static void SetObject(Value* v, size_t count) {
    new (&v->obj_) Object();
    v->kind_ = Kind::Object;
    v->obj_.entries().reserve(count);
  }

  static std::unexpected<base::Error> Fail(std::string msg) {
    return base::Fail(base::Error(std::move(msg), &kSyntaxErrorIdentity));
  }

  // A syntax fault wins over a number out of range seen before it, as in a
  // decoder that checks the whole text before it stores anything.
  std::unexpected<base::Error> Failure() {
    if (!error_.empty()) return Fail(error_);
    return base::Fail(range_error_);
  }

  bool Error(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  bool ErrorAt(const char* context) {
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    return Error("invalid character " + CharText(s_[pos_]) + " " + context);
  }

  // After the top-level value: only white space may follow unless trailing
  // text is allowed; a number out of range found on the way fails now.
  bool Finish(bool allow_trailing) {
    end_ = pos_;
    if (!allow_trailing) {
      SkipSpace();
      if (pos_ < s_.size()) {
        return Error("invalid character " + CharText(s_[pos_]) + " after top-level value");
      }
    }
    return range_error_.empty();
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // Reads the value at pos_ (white space skipped) into *slot, or only checks
  // it when slot is null. `outer` is the number of lists and objects around
  // it.
  bool ReadValue(Value* slot, size_t outer) {
    counts_.clear();
    next_count_ = 0;
    if (slot != nullptr && s_.size() - pos_ >= kCountFrom && (s_[pos_] == '[' || s_[pos_] == '{')) {
      CountElements(s_, pos_, counts_, open_);
    }
    frames_.clear();
    for (;;) {
      // A value starts at pos_.
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      char c = s_[pos_];
      if (c == '[' || c == '{') {
        bool object = c == '{';
        if (outer + frames_.size() + 1 > kMaxDepth) return Error("exceeded max depth");
        ++pos_;
        Value* container = nullptr;
        if (slot != nullptr) {
          size_t count = next_count_ < counts_.size() ? counts_[next_count_] : 0;
          ++next_count_;
          if (object) {
            SetObject(slot, count);
          } else {
            SetArray(slot, count);
          }
          container = slot;
        }
        frames_.push_back({container, object});
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          frames_.pop_back();
        } else {
          if (!StartElement(slot)) return false;
          continue;
        }
      } else if (!ReadScalar(slot)) {
        return false;
      }
      // A value has ended: close what closes here, up to the next element.
      for (;;) {
        if (frames_.empty()) return true;
        SkipSpace();
        if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
        const Frame& top = frames_.back();
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          SkipSpace();
          if (!StartElement(slot)) return false;
          break;
        }
        if (d == (top.object ? '}' : ']')) {
          ++pos_;
          frames_.pop_back();
          // The closed container is a member or element of the one below;
          // go on as after any value.
          continue;
        }
        return ErrorAt(top.object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // Positions the reader at the next element of the innermost container
  // (after its key, for an object) and points `slot` at where it goes.
  bool StartElement(Value*& slot) {
    Frame& top = frames_.back();
    if (!top.object) {
      slot = top.container != nullptr ? &top.container->arr_.emplace_back() : nullptr;
      return true;
    }
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    if (s_[pos_] != '"') return ErrorAt("looking for beginning of object key string");
    if (!ReadString(top.container != nullptr ? &top.container->obj_.entries().emplace_back().key
                                             : nullptr)) {
      return false;
    }
    if (!AfterKey()) return false;
    slot = top.container != nullptr ? &top.container->obj_.entries().back().value : nullptr;
    return true;
  }

  // The colon after a key and the white space around it.
  bool AfterKey() {
    SkipSpace();
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    if (s_[pos_] != ':') return ErrorAt("after object key");
    ++pos_;
    SkipSpace();
    return true;
  }

  // The members of the top-level object at pos_, kept as their fields say.
  bool ReadMembers(Record& rec, std::span<const Field> fields) {
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != '"') return ErrorAt("looking for beginning of object key string");
      key.clear();
      if (!ReadString(&key) || !AfterKey()) return false;
      size_t field = SelectField(key, fields);
      size_t start = pos_;
      if (field == fields.size()) {
        if (!ReadValue(nullptr, 1)) return false;
      } else {
        Record::Member& m = rec.members.emplace_back();
        m.field = field;
        if (!ReadValue(fields[field].keep == Keep::Value ? &m.value : nullptr, 1)) {
          return false;
        }
        m.raw = s_.substr(start, pos_ - start);
      }
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return ErrorAt("after object key:value pair");
      ++pos_;
      SkipSpace();
    }
  }

  bool ReadScalar(Value* slot) {
    switch (s_[pos_]) {
      case '"': return ReadString(slot != nullptr ? SetString(slot) : nullptr);
      case 't':
        if (slot != nullptr) SetBool(slot, true);
        return ReadWord("true");
      case 'f':
        if (slot != nullptr) SetBool(slot, false);
        return ReadWord("false");
      case 'n': return ReadWord("null");
      default: {
        char c = s_[pos_];
        if (c == '-' || base::IsAsciiDigit(c)) return ReadNumber(slot);
        return ErrorAt("looking for beginning of value");
      }
    }
  }

  bool ReadWord(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != word[i]) {
        std::string context = "in literal " + std::string(word) + " (expecting " + CharText(word[i]) + ")";
        return ErrorAt(context.c_str());
      }
      ++pos_;
    }
    return true;
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && base::IsAsciiDigit(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool ReadNumber(Value* slot) {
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
    if (slot == nullptr) return true;
    std::string_view text = s_.substr(start, pos_ - start);
    if (numbers_ == Numbers::Literal) {
      SetLiteral(slot, text);
      return true;
    }
    double d;
    if (!ToDouble(text, d)) {
      // Kept until the end: a syntax fault later in the text wins.
      if (range_error_.empty()) {
        range_error_ = "json: cannot unmarshal number " + std::string(text) +
                       " into Go value of type float64";
      }
      return true;
    }
    SetDouble(slot, d);
    return true;
  }

  // The double nearest to a valid JSON number; false when it is beyond the
  // range of a double.
  static bool ToDouble(std::string_view text, double& d) {
    // Exact when the digits make an integer below 2^53 and the power of ten
    // is one a double holds exactly: one rounding, of a product or quotient
    // of two exact values, gives the nearest double.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    size_t i = text[0] == '-' ? 1 : 0;
    uint64_t mantissa = 0;
    int digits = 0;  // significant ones, in mantissa
    int scale = 0;   // power of ten to apply
    bool fraction = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '.') {
        fraction = true;
        continue;
      }
      if (c < '0' || c > '9') break;
      if (mantissa == 0 && c == '0') {
        if (fraction) --scale;
        continue;
      }
      if (++digits > 15) break;
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      if (fraction) --scale;
    }
    bool simple = digits <= 15;
    if (simple && i < text.size()) {  // an exponent
      ++i;
      bool negative = text[i] == '-';
      if (text[i] == '-' || text[i] == '+') ++i;
      int exponent = 0;
      for (; i < text.size() && exponent < 1000; ++i) exponent = exponent * 10 + (text[i] - '0');
      if (i < text.size()) simple = false;  // more digits than any double needs
      scale += negative ? -exponent : exponent;
    }
    if (simple && (mantissa == 0 || (scale >= -22 && scale <= 22))) {
      d = static_cast<double>(mantissa);
      if (mantissa != 0) d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
      if (text[0] == '-') d = -d;
      return true;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    (void)end;
    if (ec == std::errc()) return true;
    // Out of range either way; only overflow fails (underflow reads as 0
    // or a subnormal, as strtod gives it).
    d = std::strtod(std::string(text).c_str(), nullptr);
    return !std::isinf(d);
  }

  // Reads four hex digits at `at`; -1 when they are not there.
  int Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = base::HexDigitValue(s_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Reads the string at pos_ into *out, or only checks it when out is null.
  bool ReadString(std::string* out) {
    ++pos_;  // opening quote
    const char* p = s_.data();
    size_t n = s_.size();
    size_t run = pos_;  // start of bytes to copy unchanged
    for (;;) {
      for (uint64_t x; pos_ + 8 <= n; pos_ += 8) {
        std::memcpy(&x, p + pos_, 8);
        if (SpecialInString(x) != 0) break;
      }
      while (pos_ < n && kStringByte[static_cast<unsigned char>(p[pos_])] == kPlain) ++pos_;
      if (pos_ >= n) return Error("unexpected end of JSON input");
      switch (kStringByte[static_cast<unsigned char>(p[pos_])]) {
        case kQuote:
          if (out != nullptr) out->append(p + run, pos_ - run);
          ++pos_;
          return true;
        case kControl:
          return ErrorAt("in string literal");
        case kHigh: {
          if (out == nullptr) {
            ++pos_;
            break;
          }
          size_t size;
          char32_t r = base::DecodeRune(s_.substr(pos_), &size);
          if (r == base::kReplacementChar && size == 1) {
            out->append(p + run, pos_ - run);
            out->append("\xEF\xBF\xBD");
            run = pos_ + 1;
          }
          pos_ += size;
          break;
        }
        default:  // backslash
          if (out != nullptr) out->append(p + run, pos_ - run);
          if (!ReadEscape(out)) return false;
          run = pos_;
          break;
      }
    }
  }

  // Reads the escape at pos_ (a backslash), appending what it stands for.
  bool ReadEscape(std::string* out) {
    ++pos_;
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    char e = s_[pos_];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        int u = Hex4(pos_ + 1);
        if (u < 0) {
          // Point at the first bad hex digit, as a scanner would.
          size_t at = pos_ + 1;
          while (at < s_.size() && at < pos_ + 5 && base::HexDigitValue(s_[at]) >= 0) ++at;
          pos_ = at;
          return ErrorAt("in \\u hexadecimal character escape");
        }
        pos_ += 5;
        if (out == nullptr) return true;
        char32_t r = static_cast<char32_t>(u);
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate counts only as the first half of a pair.
          r = base::kReplacementChar;
          if (u < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            int lo = Hex4(pos_ + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                  (static_cast<char32_t>(lo) - 0xDC00);
              pos_ += 6;
            }
          }
        }
        base::AppendRune(*out, r);
        return true;
      }
      default:
        return ErrorAt("in string escape code");
    }
    ++pos_;
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  std::string_view s_;
  Numbers numbers_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string error_;        // the syntax fault that stopped the parse
  std::string range_error_;  // the first number out of range, in double mode
  FrameStack frames_;
  std::vector<uint32_t> counts_;  // element counts of the value being built
  std::vector<uint32_t> open_;    // scratch of CountElements
  size_t next_count_ = 0;
};

base::Result<Document> ParseDocument(std::string_view text, Numbers numbers, bool allow_trailing) {
  return Parser(text, numbers).ParseTop(allow_trailing);
}

base::Result<Record> ParseRecord(std::string_view text, Numbers numbers, bool allow_trailing,
                                 std::span<const Field> fields) {
  return Parser(text, numbers).ParseRecordTop(allow_trailing, fields);
}

base::Result<Value> Parse(std::string_view text, Numbers numbers) {
  auto doc = ParseDocument(text, numbers, false);
  if (!doc) return base::Fail(doc.error());
  return std::move(doc->value);
}

bool Valid(std::string_view text) { return Parser(text, Numbers::Literal).CheckOnly(); }

}  // namespace json
