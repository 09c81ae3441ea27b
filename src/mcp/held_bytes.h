// What a call waiting for a thread costs to hold: the heap its strings and
// decoded JSON take, reckoned as the allocator hands it out. The waiting list
// is bounded by these figures rather than by the length of the lines, since
// the same line can cost its length as text and twenty times that as a tree.
#pragma once

#include <cstddef>
#include <string>

#include "json/value.h"

namespace mcp {

// The heap block the allocator gives for a request of `bytes` (none for 0):
// the request and a word of header, rounded up to 16, at least 32.
size_t HeapBlockBytes(size_t bytes);

// The heap that `s` holds beyond its own object (none while its text fits
// inside the object).
size_t HeldBytes(const std::string& s);

// The heap that `v` holds beyond its own object: its text, and for arrays
// and objects their element storage and all that their elements hold, at
// any depth.
size_t HeldBytes(const json::Value& v);
size_t HeldBytes(const json::Object& o);

}  // namespace mcp
