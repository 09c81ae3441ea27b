/*
 * Joins strings in two passes: the first sums the sizes, so the appends in the second never have
 * to reallocate.
 */
#include "base/strings.h"

namespace base {

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  size_t size = 0;
  for (const std::string& p : parts) size += p.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace base
