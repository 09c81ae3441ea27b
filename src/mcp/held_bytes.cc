/*
 * Adds up heap blocks from capacities rather than lengths, since spare room takes memory too. Each
 * long string, array store and member list counts as one block, sized by HeapBlockBytes. Nested
 * values go on a worklist, which both JSON overloads start off.
 */
#include "mcp/held_bytes.h"

#include <vector>

namespace mcp {
namespace {

// A string whose text fits in the object itself allocates nothing.
const size_t kInlineStringBytes = std::string().capacity();

// What the values in `todo` hold, walked without recursion: a decoded value
// may nest ten thousand deep.
size_t HeldBelow(std::vector<const json::Value*> todo) {
  size_t bytes = 0;
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case json::Kind::String:
        bytes += HeldBytes(v->as_string());
        break;
      case json::Kind::Number:
        // A number not kept as literal text adds nothing.
        if (v->is_literal()) bytes += HeldBytes(v->literal_text());
        break;
      case json::Kind::Array: {
        const json::Array& a = v->as_array();
        bytes += HeapBlockBytes(a.capacity() * sizeof(json::Value));
        for (const json::Value& e : a) todo.push_back(&e);
        break;
      }
      case json::Kind::Object: {
        const std::vector<json::Entry>& entries = v->as_object().entries();
        // This block already contains the key and value objects themselves, so the loop adds only
        // what they hold outside it.
        bytes += HeapBlockBytes(entries.capacity() * sizeof(json::Entry));
        for (const json::Entry& e : entries) {
          bytes += HeldBytes(e.key);
          todo.push_back(&e.value);
        }
        break;
      }
      default:
        break;
    }
  }
  return bytes;
}

}  // namespace

size_t HeapBlockBytes(size_t bytes) {
  if (bytes == 0) return 0;
  // With an 8-byte size_t, 24 gives 47, cut to 32, and 25 gives 48, which stays.
  size_t block = (bytes + sizeof(size_t) + 15) & ~size_t{15};
  return block < 32 ? 32 : block;
}

size_t HeldBytes(const std::string& s) {
  // The extra byte is the terminating null, which capacity() leaves out.
  return s.capacity() > kInlineStringBytes ? HeapBlockBytes(s.capacity() + 1) : 0;
}

size_t HeldBytes(const json::Value& v) { return HeldBelow({&v}); }

size_t HeldBytes(const json::Object& o) {
  size_t bytes = HeapBlockBytes(o.entries().capacity() * sizeof(json::Entry));
  std::vector<const json::Value*> todo;
  for (const json::Entry& e : o.entries()) {
    bytes += HeldBytes(e.key);
    todo.push_back(&e.value);
  }
  return bytes + HeldBelow(std::move(todo));
}

}  // namespace mcp
