/*
 * Keeps the hand-managed union in Value consistent and does the member bookkeeping of Object.
 * kind_ and literal_ together say which union member is alive; copying, moving and Destroy change
 * tag and payload together, passing through null between payloads. Object leaves its members in
 * arrival order with duplicates, so lookup scans from the back and SortedEntries derives the view
 * with one entry per name that equality compares. HoldNumbersAsDoubles walks a value and replaces
 * literal numbers in place.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unordered_set>


namespace json {

// With a 32-byte std::string as the largest payload, the three tag bytes and padding add 8, which
// makes exactly 40.
static_assert(sizeof(Value) <= 40, "a value is meant to stay small: messages hold many");

Value::Value(const Value& other) : num_(0) { CopyFrom(other); }

Value::Value(Value&& other) noexcept : num_(0) { MoveFrom(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value.
    Value copy(other);
    // For v = v.as_array()[0], destroying v before the copy would free the element being read. A
    // copy that throws also leaves this value as it was.
    Destroy();
    MoveFrom(std::move(copy));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (kind_ == Kind::Null) {
    // Nothing to let go of (and `other` cannot live inside a null).
    MoveFrom(std::move(other));
  } else if (this != &other) {
    // Take `other` out first: it may live inside this value.
    Value taken;
    taken.MoveFrom(std::move(other));
    Destroy();
    MoveFrom(std::move(taken));
  }
  return *this;
}

void Value::Destroy() noexcept {
  switch (kind_) {
    case Kind::String: str_.~basic_string(); break;
    case Kind::Number:
      if (literal_) str_.~basic_string();
      break;
    case Kind::Array: arr_.~vector(); break;
    case Kind::Object: obj_.~Object(); break;
    default: break;
  }
  // Back to null, so that the destructor of a value already emptied by a move finds nothing to
  // release a second time.
  kind_ = Kind::Null;
  literal_ = false;
  bool_ = false;
  num_ = 0;
}

// Into a null value.
void Value::MoveFrom(Value&& other) noexcept {
  kind_ = other.kind_;
  bool_ = other.bool_;
  literal_ = other.literal_;
  switch (kind_) {
    case Kind::String: new (&str_) std::string(std::move(other.str_)); break;
    case Kind::Number:
      if (literal_) {
        new (&str_) std::string(std::move(other.str_));
      } else {
        num_ = other.num_;
      }
      break;
    case Kind::Array: new (&arr_) Array(std::move(other.arr_)); break;
    case Kind::Object: new (&obj_) Object(std::move(other.obj_)); break;
    default: break;
  }
  // A moved-from string or vector still needs its destructor. This runs it and leaves the source
  // null, not an empty value of its old kind.
  other.Destroy();
}

// Into a null value.
void Value::CopyFrom(const Value& other) {
  switch (other.kind_) {
    case Kind::String: new (&str_) std::string(other.str_); break;
    case Kind::Number:
      if (other.literal_) {
        new (&str_) std::string(other.str_);
      } else {
        num_ = other.num_;
      }
      break;
    case Kind::Array: new (&arr_) Array(other.arr_); break;
    case Kind::Object: new (&obj_) Object(other.obj_); break;
    default: break;
  }
  // The tag comes last: if copying the payload throws, this value is still a null with no payload
  // to destroy.
  kind_ = other.kind_;
  bool_ = other.bool_;
  literal_ = other.literal_;
}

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
  new (&v.str_) std::string(std::move(text));
  v.kind_ = Kind::Number;
  v.literal_ = true;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  new (&v.str_) std::string(std::move(s));
  v.kind_ = Kind::String;
  return v;
}

Value Value::MakeArray(Array a) {
  Value v;
  new (&v.arr_) Array(std::move(a));
  v.kind_ = Kind::Array;
  return v;
}

Value Value::MakeObject(Object o) {
  Value v;
  new (&v.obj_) Object(std::move(o));
  v.kind_ = Kind::Object;
  return v;
}

namespace {
const std::string kNoText;
const Array kNoElements;
const Object kNoMembers;
}  // namespace

const std::string& Value::literal_text() const { return is_literal() ? str_ : kNoText; }

const std::string& Value::as_string() const { return kind_ == Kind::String ? str_ : kNoText; }

const Array& Value::as_array() const { return kind_ == Kind::Array ? arr_ : kNoElements; }

Array& Value::as_array() {
  if (kind_ == Kind::Array) return arr_;
  // One scratch per thread, emptied at each mismatched call: writes through it are dropped, and
  // two such calls on a thread return the same array.
  thread_local Array scratch;
  scratch.clear();
  return scratch;
}

const Object& Value::as_object() const { return kind_ == Kind::Object ? obj_ : kNoMembers; }

Object& Value::as_object() {
  if (kind_ == Kind::Object) return obj_;
  thread_local Object scratch;
  scratch = Object();
  return scratch;
}

double Value::as_double() const {
  if (kind_ != Kind::Number) return 0;
  if (!literal_) return num_;
  return std::strtod(str_.c_str(), nullptr);
}

bool HoldNumbersAsDoubles(Value& v) {
  switch (v.kind()) {
    case Kind::Number: {
      if (!v.is_literal()) return true;
      // strtod and the reader's conversion give the same nearest double, and
      // both go infinite exactly where the reader refuses the number.
      double d = v.as_double();
      if (std::isinf(d)) return false;
      v = Value::Number(d);
      return true;
    }
    case Kind::Array:
      for (Value& element : v.as_array()) {
        if (!HoldNumbersAsDoubles(element)) return false;
      }
      return true;
    case Kind::Object: {
      // Only the members encoding writes, the last of each name: a number
      // out of range in a member it leaves out is never read again.
      std::vector<Entry>& entries = v.as_object().entries();
      // The views into the keys stay good because the loop changes values, not keys or the list of
      // entries.
      std::unordered_set<std::string_view> seen;
      for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        // Going backwards, insert succeeds for the last member of a name and skips older ones.
        // {"a":1e400,"a":2} therefore succeeds, with the first a still held as a literal.
        if (seen.insert(entry->key).second && !HoldNumbersAsDoubles(entry->value)) return false;
      }
      return true;
    }
    default:
      return true;
  }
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
      // Two literals compare as text, so 7.0 and 7 differ. If either side is a double the values
      // are compared, and the literal 7.0 equals the double 7.
      if (a.literal_ && b.literal_) return a.str_ == b.str_;
      return a.as_double() == b.as_double();
    case Kind::String: return a.str_ == b.str_;
    case Kind::Array: return a.arr_ == b.arr_;
    case Kind::Object: {
      // Arrival order and overridden duplicates do not count: {"a":1,"a":2,"b":3} equals
      // {"b":3,"a":2}.
      std::vector<const Entry*> ea = a.obj_.SortedEntries(), eb = b.obj_.SortedEntries();
      if (ea.size() != eb.size()) return false;
      for (size_t i = 0; i < ea.size(); ++i) {
        if (ea[i]->key != eb[i]->key || !(ea[i]->value == eb[i]->value)) return false;
      }
      return true;
    }
  }
  return false;
}

const Value* Object::find(std::string_view key) const {
  // From the back, so the last duplicate wins. The pointer leads into entries_ and must not be
  // used once members are added or removed.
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

// The new value takes the place of the first match and later matches go: setting a in a, b, a
// leaves a, b. The placed flag also ensures that v is moved from just once.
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

size_t Object::size() const {
  const auto by_name = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  size_t distinct = 0;
  // is_sorted accepts equal neighbours, so duplicates standing together still take the linear
  // path.
  if (std::is_sorted(entries_.begin(), entries_.end(), by_name)) {
    // Equal names stand together: a member counts where the next one's
    // name differs.
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 == entries_.size() || entries_[i + 1].key != entries_[i].key) ++distinct;
    }
    return distinct;
  }
  // A member counts when no later one has its name: the one encoding keeps.
  for (size_t i = 0; i < entries_.size(); ++i) {
    // For b, a, b the first b has a later twin, so a and the last b count, giving 2.
    bool last = true;
    for (size_t j = i + 1; j < entries_.size() && last; ++j) last = entries_[j].key != entries_[i].key;
    if (last) ++distinct;
  }
  return distinct;
}

// The result points into entries_, so it is valid only until the members change.
std::vector<const Entry*> Object::SortedEntries() const {
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  for (const Entry& e : entries_) order.push_back(&e);
  auto by_name = [](const Entry* a, const Entry* b) { return a->key < b->key; };
  if (!std::is_sorted(order.begin(), order.end(), by_name)) {
    std::stable_sort(order.begin(), order.end(), by_name);
  }
  // Of a run of equal names keep the last, which the stable sort left last.
  size_t kept = 0;
  // Compacts in place: kept is at most i, so no pointer is overwritten before it is read. Members
  // b1, a, b2, with both b's named alike, sort to a, b1, b2 and shrink to a, b2.
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
  return order;
}

std::vector<std::string> Object::SortedKeys() const {
  std::vector<std::string> keys;
  // The names are copied, so unlike the pointers from SortedEntries they outlive the object.
  for (const Entry* e : SortedEntries()) keys.push_back(e->key);
  return keys;
}

}  // namespace json
