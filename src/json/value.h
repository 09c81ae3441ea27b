// Json: the program's JSON wire format. One value type, a reader with two
// ways of holding numbers, the writer whose escaping and ordering rules every
// byte the program sends follows, and the reading of objects into records.
// It knows nothing of JSON-RPC or of any record's meaning: those live with
// their records (rpc, herdr). It depends on base only.
//
//   value.h      the value, the reader and the writer (this file)
//   record.h     objects into records by Go's rules, from text or from a value
//   word_scan.h  eight string bytes tested at once, for the reader and writer
//
// This file's code is in three parts: value.cc (values and objects: copying,
// finding, sorting members), parse.cc (the reader: one pass, no recursion,
// containers sized once) and encode.cc (the writer: escaping, shortest
// doubles, compact and indented).
//
// Reading follows the rules MCP clients written against Go's encoding/json
// expect: invalid UTF-8 and lone surrogate escapes in strings read as U+FFFD,
// nesting deeper than 10000 fails, and numbers are either kept as the literal
// text the sender wrote or turned into doubles.
//
// Writing is compact: no blanks between tokens; object members in ascending
// byte order of their names; inside strings <, > and & as \u003c, \u003e and
// \u0026, U+2028/U+2029 escaped, and every byte that is not valid UTF-8 as
// \ufffd; doubles in the shortest form that reads back to the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace json {

class Value;
struct Entry;
class Parser;

using Array = std::vector<Value>;

// A JSON object. Members are kept in the order they were read or added;
// a parsed object may hold the same name twice, and then the last one counts
// (as it does for find and for encoding). Encoding writes the members in
// ascending byte order of their names.
class Object {
 public:
  // Defined below, once Entry is complete.
  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  // The last member named exactly `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces every member named `key` by one holding `v`, or appends it.
  void set(std::string key, Value v);
  // Removes every member named `key`; true when there was one.
  bool erase(std::string_view key);
  // The distinct member names in ascending byte order.
  std::vector<std::string> SortedKeys() const;
  // One member per distinct name (the last), in ascending byte order of the
  // names, as encoding writes them.
  std::vector<const Entry*> SortedEntries() const;
  // The number of distinct member names: as many as encoding writes. Counts
  // in place, allocating nothing: linear when the names come in order, as
  // they do in every object we build, else quadratic in the members.
  size_t size() const;
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// How the reader holds numbers.
enum class Numbers {
  Literal,  // the number's text exactly as written (7.0 stays 7.0)
  Double,   // a double, written back in shortest form (7.0 becomes 7)
};

// One JSON value: 40 bytes, the payload of its kind in a union, so that a
// message of many small values costs little more than the values themselves.
class Value {
 public:
  Value() noexcept : num_(0) {}  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { Destroy(); }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(double d);
  // A number held as its literal text; `text` must be a valid JSON number.
  static Value NumberLiteral(std::string text);
  static Value String(std::string s);
  static Value MakeArray(Array a = {});
  static Value MakeObject(Object o = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return kind_ == Kind::Bool && bool_; }
  // The number as a double (a literal is converted; out-of-range gives +-inf).
  double as_double() const;
  // True when the number is held as literal text.
  bool is_literal() const { return kind_ == Kind::Number && literal_; }
  // The literal text of a literal number; empty for any other value.
  const std::string& literal_text() const;
  // The text of a string; empty for any other value.
  const std::string& as_string() const;
  // The elements of an array, the members of an object; empty for any other
  // value (and then changes made through the reference are not kept).
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The member `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;  // builds values in place
  void Destroy() noexcept;
  void MoveFrom(Value&& other) noexcept;
  void CopyFrom(const Value& other);

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool literal_ = false;  // a number held as text in str_
  union {
    double num_;
    std::string str_;  // string content, or the literal text of a number
    Array arr_;
    Object obj_;
  };
};

struct Entry {
  std::string key;
  Value value;
};

inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;

// The result of parsing one JSON value from the start of a text.
struct Document {
  Value value;
  // Offset just past the value in the input.
  size_t end = 0;
};

// Identifies the errors of text that is not JSON at all (as opposed to JSON
// of the wrong shape, or a number out of range for a double).
extern const base::ErrorIdentity kSyntaxErrorIdentity;

// Parses the first JSON value in `text` (leading white space allowed).
// With `allow_trailing` anything after the value is ignored, as a stream
// decoder reading one value would; without it only white space may follow.
// Fails with a one-sentence description of the first syntax fault
// (e.g. "unexpected end of JSON input").
base::Result<Document> ParseDocument(std::string_view text, Numbers numbers,
                                     bool allow_trailing = false);

// Parses `text` as exactly one JSON value (white space around it allowed).
base::Result<Value> Parse(std::string_view text, Numbers numbers);

// True when `text` is exactly one valid JSON value (white space around it
// allowed).
bool Valid(std::string_view text);

// Holds every number that encoding `v` writes as the double that reading
// the encoded text with Numbers::Double gives, so that encoding `v` writes
// what encoding that reading would. False, with `v` partly converted, when
// one is beyond the range of a double, where that reading fails.
bool HoldNumbersAsDoubles(Value& v);

// Compact encoding by the rules above.
std::string Encode(const Value& v);
void AppendValue(std::string& out, const Value& v);
// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends a double in shortest round-trip form, using exponent form below
// 1e-6 and from 1e21 on (e.g. 1e-7, 1e+21).
void AppendDouble(std::string& out, double d);

// Re-writes valid JSON text compactly: white space between tokens dropped,
// member order and duplicates kept, strings escaped by the rules above.
// Fails when `raw` is not exactly one valid JSON value.
base::Result<std::string> Compact(std::string_view raw);

// Re-writes compact JSON text with an indent of two spaces per level: every
// member and element on a line of its own, "key": value with one space after
// the colon, empty objects and lists as {} and [].
std::string Indent(std::string_view compact);

// Writes objects and arrays in the order the caller gives, for records whose
// fields have a declared order.
//
//   json::Writer w;
//   w.BeginObject(); w.Key("id"); w.String(id); w.EndObject();
//   std::string text = w.Take();
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Bool(bool b);
  void Int(int64_t n);
  void Double(double d);
  void Null();
  void Value(const json::Value& v);
  void Value(const json::Object& o);
  // Appends already-encoded JSON text as the next value.
  void Raw(std::string_view encoded);
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Makes room for `bytes` of text in one allocation.
  void Reserve(size_t bytes) { out_.reserve(bytes); }
  // For a caller with no use for a text longer than `bytes`: Value stops
  // writing once the text has grown past it, so that a huge value costs no
  // more than that. The text is then unfinished, and over() tells so.
  void Limit(size_t bytes) { limit_ = bytes; }
  bool over() const { return out_.size() > limit_; }

 private:
  void Separate();
  std::string out_;
  size_t depth_ = 0;  // open containers
  size_t limit_ = SIZE_MAX;
  bool after_key_ = false;
};

}  // namespace json
