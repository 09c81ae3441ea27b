#include "json/record.h"

#include <charconv>

#include "base/utf8.h"

namespace json {
namespace {

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool KeyMatches(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) {
    // Only characters beyond ASCII can fold to one of another length (the
    // Kelvin sign to k, the long s to s).
    if (IsASCII(key) && IsASCII(field)) return false;
    return base::EqualFold(key, field);
  }
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    if (a == b) continue;
    // Up to here the two are alike byte for byte but for ASCII case, so
    // their characters line up.
    if (((a | b) & 0x80) != 0) return base::EqualFold(key, field);
    if (LowerASCII(a) != LowerASCII(b)) return false;
  }
  return true;
}

bool DecodeString(const Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

bool DecodeBool(const Value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}

bool DecodeOptionalBool(const Value& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}

bool DecodeInt64(const Value& v, int64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  // A number read as a double has no literal text, and fails here.
  const std::string& text = v.literal_text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  out = n;
  return true;
}

bool DecodeRecord(const Value& v, std::span<const FieldInto> fields) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  bool ok = true;
  for (const Entry& e : v.as_object().entries()) {
    size_t field = SelectField(e.key, fields);
    // Go goes on storing after a value of the wrong type and reports it at
    // the end; the outcome is the same failure.
    if (field < fields.size() && !fields[field].decode(e.value)) ok = false;
  }
  return ok;
}

}  // namespace json
