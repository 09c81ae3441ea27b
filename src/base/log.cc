#include "base/log.h"

#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <mutex>
#include <string>

namespace base {
namespace {
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Log(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteAll(STDERR_FILENO, buf);
}

void Fatal(std::string_view line) {
  Log(line);
  std::_Exit(1);
}

}  // namespace base
