// How the web_search tool reads its arguments (search.h), for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace search {

// The member `key` of `arguments` when it is a JSON number, truncated toward
// zero and saturated to the int64 range; else `fallback`.
int64_t numberArg(const std::optional<json::Object>& arguments, std::string_view key,
                  int64_t fallback);

// The member `key` of `arguments` when it is a JSON boolean; else `fallback`.
bool boolArg(const std::optional<json::Object>& arguments, std::string_view key, bool fallback);

}  // namespace search
