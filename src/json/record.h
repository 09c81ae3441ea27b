// Reading JSON objects into records by the rules of Go's encoding/json, which
// the programs we read (MCP clients, Herdr) are written against:
//   - a member selects the field named exactly like it, else the first field
//     whose name equals it under Unicode simple case folding;
//   - members are applied in the order they stand, so of duplicates the last
//     one wins;
//   - null leaves a field as it was (a list or an optional field is emptied);
//   - a value of the wrong JSON type fails the record, once the rest of it
//     has been applied;
//   - members that select no field are only checked;
//   - an integer field takes only an integer literal that fits 64 bits.
//
// Two ways in. ParseRecord reads a record's members straight from text and
// keeps only those that select a field, for messages whose other members may
// be large; its caller applies them with the Decode functions. DecodeRecord
// stores the members of a value already read through a table of fields, for
// records nested inside one another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace json {

// True when an object key selects a record field named `field`, the way
// Go-style record decoding matches keys: exactly, or failing that equal under
// Unicode simple case folding ("METHOD" selects "method").
bool KeyMatches(std::string_view key, std::string_view field);

// The index of the field that `key` selects among `fields` (anything indexed
// whose elements have a `name`): the one named exactly `key`, else the first
// that KeyMatches; fields.size() when none does.
template <class Fields>
size_t SelectField(std::string_view key, const Fields& fields) {
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (key == fields[i].name) return i;
  }
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (KeyMatches(key, fields[i].name)) return i;
  }
  return std::size(fields);
}

// What ParseRecord keeps of the members that select one field.
enum class Keep {
  Raw,    // the raw text kept, the value left null
  Value,  // the raw text and the decoded value kept
};

// One field of a record read by ParseRecord: its name and what is kept of
// the members that select it.
struct Field {
  std::string_view name;
  Keep keep;
};

// The members of an object that selected a record's fields.
struct Record {
  struct Member {
    size_t field;          // the index in `fields` of the field it selected
    std::string_view raw;  // the text of its value
    Value value;           // null unless the field keeps Keep::Value
  };
  Kind kind = Kind::Null;       // of the value read; members only for an object
  std::vector<Member> members;  // in their order, duplicates kept
  size_t end = 0;               // offset just past the value in the input
};

// Reads the first JSON value of `text` the way a record is decoded: when it
// is an object, of each member that selects one of `fields` what the field
// says is kept; other members, and values that are not objects, are only
// checked, so that a large value nobody asked for costs no memory. Fails as
// ParseDocument does, syntax faults first; a number out of range for a
// double fails only inside a value taken in double mode.
base::Result<Record> ParseRecord(std::string_view text, Numbers numbers, bool allow_trailing,
                                 std::span<const Field> fields);

// Storing one member's value in a field. Each returns false for a value of
// the wrong JSON type, leaving the field as it was; null leaves the field as
// it was too, except where said.
bool DecodeString(const Value& v, std::string& out);
bool DecodeBool(const Value& v, bool& out);
// Null empties the field.
bool DecodeOptionalBool(const Value& v, std::optional<bool>& out);
// Only an integer literal that fits 64 bits: not 1.0, 1e2, 2^63 or a number
// read as a double.
bool DecodeInt64(const Value& v, int64_t& out);

// A list: null empties it; an array replaces it by its elements, each stored
// by `element(const Value&, T&)` into a fresh T (as Go resets a slice and
// appends to it). An element of the wrong type fails the list once all are
// stored.
template <class T, class Element>
bool DecodeList(const Value& v, std::vector<T>& out, Element element) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<T> items(v.as_array().size());
  bool ok = true;
  for (size_t i = 0; i < items.size(); ++i) ok = element(v.as_array()[i], items[i]) && ok;
  out = std::move(items);
  return ok;
}

// One field of a record read by DecodeRecord: its name and what stores a
// member's value in it (false for a value of the wrong JSON type).
struct FieldInto {
  std::string_view name;
  std::function<bool(const Value&)> decode;
};

// Stores the members of `v` into `fields` by the rules above. True when `v`
// is null (nothing is stored) or an object none of whose members that select
// a field has the wrong type; false for any other value.
bool DecodeRecord(const Value& v, std::span<const FieldInto> fields);

// The decode of a FieldInto that stores into `*out` by the function above
// for its type: {"cwd", json::Into(&agent.CWD)}.
inline auto Into(std::string* out) {
  return [out](const Value& v) { return DecodeString(v, *out); };
}
inline auto Into(bool* out) {
  return [out](const Value& v) { return DecodeBool(v, *out); };
}
inline auto Into(std::optional<bool>* out) {
  return [out](const Value& v) { return DecodeOptionalBool(v, *out); };
}
inline auto Into(int64_t* out) {
  return [out](const Value& v) { return DecodeInt64(v, *out); };
}
template <class T, class Element>
auto ListInto(std::vector<T>* out, Element element) {
  return [out, element](const Value& v) { return DecodeList(v, *out, element); };
}

}  // namespace json
