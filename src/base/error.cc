#include "base/error.h"

#include <cstring>

namespace base {

std::string ErrnoText(int error_number) {
  char buf[128];
  // The GNU strerror_r: returns the text, in `buf` or a static table, and is
  // safe from any thread, unlike strerror for an unknown number.
  std::string text = strerror_r(error_number, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace base
