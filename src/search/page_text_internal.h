// The snippet window of page_text.h, for its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace search {

// The text from 90 bytes before [start, end) to 140 bytes after it, widened to
// whole characters, trimmed, with "..." where the window cuts the text.
std::string snippet(std::string_view text, size_t start, size_t end);

}  // namespace search
