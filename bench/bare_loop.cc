// The yardstick for the server benchmark: reads lines from standard input
// and answers each with one fixed line, doing nothing else.
#include <string.h>
#include <unistd.h>

int main() {
  static char buf[1 << 17];
  static const char kReply[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  size_t start = 0, end = 0;
  for (;;) {
    ssize_t n = read(0, buf + end, sizeof buf - end);
    if (n <= 0) return 0;
    end += static_cast<size_t>(n);
    while (void* lf = memchr(buf + start, '\n', end - start)) {
      if (write(1, kReply, sizeof kReply - 1) < 0) return 0;
      start = static_cast<size_t>(static_cast<char*>(lf) - buf) + 1;
    }
    memmove(buf, buf + start, end - start);
    end -= start;
    start = 0;
    if (end == sizeof buf) end = 0;  // a line too long for us: drop it
  }
}
