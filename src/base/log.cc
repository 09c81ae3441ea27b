#include "base/log.h"

#include <unistd.h>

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

void Log(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = write(STDERR_FILENO, buf.data() + done, buf.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Fatal(std::string_view line) {
  Log(line);
  std::_Exit(1);
}

}  // namespace base
