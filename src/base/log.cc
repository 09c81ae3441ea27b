#include "base/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/utf8.h"

namespace base {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII and tab: the bytes that need no look.
bool Plain(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }

void AppendByteEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\v': out += "\\v"; return;
  }
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

// Characters a terminal shows as nothing, or that change how the text
// around them is shown: the format characters (bidirectional overrides and
// isolates, zero-width spaces and joiners, the byte order mark, tag
// characters) and the line and paragraph separators, which some viewers
// break a line at. Any of them can make one line read as another.
bool Hides(char32_t rune) {
  if (rune < 0xAD) return false;
  return rune == 0x2028 || rune == 0x2029 || IsFormat(rune);
}

void AppendRuneEscape(std::string& out, char32_t rune) {
  int digits = 4;
  if (rune < 0x10000) {
    out += "\\u";
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(rune >> shift) & 0xf]);
}

void AppendEscaped(std::string& out, std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    size_t plain = i;
    while (plain < line.size() && Plain(static_cast<unsigned char>(line[plain]))) ++plain;
    out.append(line.substr(i, plain - i));
    i = plain;
    if (i == line.size()) break;
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {  // C0 control or DEL
      AppendByteEscape(out, c);
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t rune = DecodeRune(line.substr(i), &size);
    if (rune == kReplacementChar && size == 1) {
      // Not UTF-8: a lone 0x9b is CSI to a terminal that reads 8-bit controls.
      AppendByteEscape(out, c);
    } else if (rune <= 0x9f || Hides(rune)) {
      AppendRuneEscape(out, rune);
    } else {
      out.append(line.substr(i, size));
    }
    i += size;
  }
}

}  // namespace

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor (set so by whoever shares it with us) that
      // is full: wait until its reader makes room rather than lose or cut
      // the line. A reader that is gone shows as an error on the next write.
      struct pollfd pfd = {fd, POLLOUT, 0};
      while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string EscapeLogLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  AppendEscaped(out, line);
  return out;
}

void Log(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  AppendEscaped(buf, line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteAll(STDERR_FILENO, buf);
}

void Fatal(std::string_view line) {
  Log(line);
  std::_Exit(1);
}

}  // namespace base
