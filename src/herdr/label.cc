/*
 * Trims a text and hands it back only if size, path and character checks all pass; a refused text
 * becomes empty, not shortened.
 */
#include "herdr/label.h"

#include "base/utf8.h"

namespace herdr {
namespace {
constexpr size_t kMaxLabelBytes = 128;
}  // namespace

std::string safeLabel(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > kMaxLabelBytes) return "";
  if (t.find_first_of("/\\") != std::string_view::npos || t.front() == '~') return "";
  for (size_t i = 0; i < t.size();) {
    size_t size = 0;
    char32_t c = base::DecodeRune(t.substr(i), &size);
    if (base::IsControl(c) || base::IsFormat(c)) return "";
    // Steps by whole characters, not bytes.
    i += size;
  }
  return std::string(t);
}

}  // namespace herdr
