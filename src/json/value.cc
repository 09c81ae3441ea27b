#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.num_ = d;
  return v;
}

Value Value::NumberLiteral(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.literal_ = true;
  v.str_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.str_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array a) {
  Value v;
  v.kind_ = Kind::Array;
  v.arr_ = std::move(a);
  return v;
}

Value Value::MakeObject(Object o) {
  Value v;
  v.kind_ = Kind::Object;
  v.obj_ = std::move(o);
  return v;
}

double Value::as_double() const {
  if (kind_ != Kind::Number) return 0;
  if (!literal_) return num_;
  return std::strtod(str_.c_str(), nullptr);
}

const Value* Value::find(std::string_view key) const {
  return kind_ == Kind::Object ? obj_.find(key) : nullptr;
}

Value* Value::find(std::string_view key) { return kind_ == Kind::Object ? obj_.find(key) : nullptr; }

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.bool_ == b.bool_;
    case Kind::Number:
      if (a.literal_ && b.literal_) return a.str_ == b.str_;
      return a.as_double() == b.as_double();
    case Kind::String: return a.str_ == b.str_;
    case Kind::Array: return a.arr_ == b.arr_;
    case Kind::Object: {
      std::vector<std::string> ka = a.obj_.SortedKeys(), kb = b.obj_.SortedKeys();
      if (ka != kb) return false;
      for (const std::string& k : ka) {
        if (!(*a.obj_.find(k) == *b.obj_.find(k))) return false;
      }
      return true;
    }
  }
  return false;
}

const Value* Object::find(std::string_view key) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void Object::set(std::string key, Value v) {
  bool placed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->key == key) {
      if (!placed) {
        it->value = std::move(v);
        placed = true;
        ++it;
      } else {
        it = entries_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) entries_.push_back(Entry{std::move(key), std::move(v)});
}

bool Object::erase(std::string_view key) {
  auto old = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
  return entries_.size() != old;
}

std::vector<std::string> Object::SortedKeys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

bool KeyMatches(std::string_view key, std::string_view field) {
  return key == field || base::EqualFold(key, field);
}

}  // namespace json
