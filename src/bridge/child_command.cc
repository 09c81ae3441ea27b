#include "bridge/child_command.h"

#include <unistd.h>

#include <climits>

#include "base/utf8.h"

namespace bridge {

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view trimmed = base::TrimSpace(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string();
}

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    size_t size = 1;
    char32_t c = base::DecodeRune(text.substr(i), &size);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (base::IsSpace(c)) {
      if (start != std::string_view::npos) {
        out.emplace_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

std::string defaultSelfCommand() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "tovrik-mcp";
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks an executable replaced since start; the path is still
  // the one to start again.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace bridge
