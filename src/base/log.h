// The process-wide diagnostic logger: bare lines on standard error, each
// written whole with one write, so lines of different threads never mix.
#pragma once

#include <string_view>

namespace base {

// Writes all of `text` to `fd`, retrying interrupted writes; gives up
// silently on any other error (a closed terminal or pipe is not ours to fix).
void WriteAll(int fd, std::string_view text);

// Writes `line` and a line feed to standard error in one write.
void Log(std::string_view line);

// Logs `line` and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view line);

}  // namespace base
