// Captures the diagnostic log (standard error) of the code under test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testkit {

// Sends standard error into a temporary file while alive; Lines() reads what
// was logged so far.
class LogCapture {
 public:
  LogCapture() {
    file_ = std::tmpfile();
    if (file_ == nullptr) {
      std::perror("LogCapture: tmpfile");
      std::abort();
    }
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~LogCapture() {
    Stop();
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  void Stop() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text;
    char buf[65536];
    fseek(file_, 0, SEEK_SET);
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace testkit
