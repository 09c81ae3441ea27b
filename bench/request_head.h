// The benchmarks' loopback web servers read a request this way.
#pragma once

#include <unistd.h>

#include <string>

namespace bench {

// Reads from `conn` until the end of an HTTP request head (or of the input)
// and returns what was read.
inline std::string ReadRequestHead(int conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

}  // namespace bench
