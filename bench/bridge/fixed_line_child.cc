// The child of the bridge benchmark: answers every line on standard input
// with one fixed line, writing the answers to a whole read at once.
#include <unistd.h>

#include <string>

int main() {
  static const std::string kLine = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  char buf[65536];
  std::string out;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    out.clear();
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') out += kLine;
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t w = write(1, out.data() + done, out.size() - done);
      if (w <= 0) return 0;
      done += static_cast<size_t>(w);
    }
  }
}
