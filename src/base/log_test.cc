#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// What a hostile peer might put into a line, and how it must show.
TEST(EscapeLogLine, ControlsAndBadBytesBecomeEscapes) {
  const Case cases[] = {
      {"plain text", "connection ended: read websocket: EOF",
       "connection ended: read websocket: EOF"},
      {"empty", "", ""},
      {"tab, backslash and quotes stay", "a\tb\\n \"c\" 'd'", "a\tb\\n \"c\" 'd'"},
      {"named C0 escapes", "\a\b\f\n\r\v", "\\a\\b\\f\\n\\r\\v"},
      {"other C0 as hex", std::string("\x00\x01\x1b\x1f", 4), "\\x00\\x01\\x1b\\x1f"},
      {"DEL", "a\x7f" "b", "a\\x7fb"},
      {"forged line", "bye\r\nbridge audit: jsonrpc=request",
       "bye\\r\\nbridge audit: jsonrpc=request"},
      {"screen clear and OSC 52", "\x1b[2J\x1b]52;c;ZXZpbA==\x07",
       "\\x1b[2J\\x1b]52;c;ZXZpbA==\\a"},
      {"C1 controls as UTF-8", "\xc2\x80 \xc2\x9b" "31m \xc2\x9f", "\\u0080 \\u009b31m \\u009f"},
      {"first character past C1 stays", "\xc2\xa0", "\xc2\xa0"},
      {"raw CSI byte is not UTF-8", "\x9b" "31m", "\\x9b31m"},
      {"invalid bytes one at a time", "a\xff\xfe" "b", "a\\xff\\xfeb"},
      {"truncated sequence", "x\xe2\x82", "x\\xe2\\x82"},
      {"surrogate encoding is invalid", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"overlong NUL is invalid", "\xc0\x80", "\\xc0\\x80"},
      {"other text stays", "caf\xc3\xa9 \xf0\x9f\x99\x82 \xef\xbf\xbd",
       "caf\xc3\xa9 \xf0\x9f\x99\x82 \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLogLine(c.in), c.want);
  }
}

// Characters that show as nothing or reorder what follows them can make one
// line read as another; each is written as strconv.Quote writes it.
TEST(EscapeLogLine, CharactersThatHideTextBecomeEscapes) {
  const Case cases[] = {
      {"right-to-left override hides a file name", "ok: admin\u202Egnp.exe",
       "ok: admin\\u202egnp.exe"},
      {"bidi embeddings and overrides", "\u202A\u202B\u202C\u202D\u202E",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"bidi isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"zero-width characters and marks", "a\u200B\u200C\u200D\u200E\u200Fb",
       "a\\u200b\\u200c\\u200d\\u200e\\u200fb"},
      {"byte order mark", "\uFEFFbridge audit: x", "\\ufeffbridge audit: x"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      // The rest of the format characters hide text just as well.
      {"soft hyphen", "pass\u00ADword", "pass\\u00adword"},
      {"arabic letter mark", "\u061C", "\\u061c"},
      {"word joiner", "a\u2060b", "a\\u2060b"},
      {"tag characters past U+FFFF", "x\U000E0041\U000E007F", "x\\U000e0041\\U000e007f"},
      {"deprecated format characters", "\u206A\u206F", "\\u206a\\u206f"},
      // Neighbours that show as themselves.
      {"visible neighbours stay", "\u2027 \u202F \u2030 \u2070", "\u2027 \u202F \u2030 \u2070"},
      {"no-break space stays", "a\u00A0b\u00ACc", "a\u00A0b\u00ACc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLogLine(c.in), c.want);
  }
}

// Whatever the caller passes, the logger writes one escaped line.
TEST(Log, FatalWritesOneEscapedLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("close 4001: \x1b[2Jbye\r\nbridge audit: x\x9b"), testing::ExitedWithCode(1),
              testing::StrEq("close 4001: \\x1b[2Jbye\\r\\nbridge audit: x\\x9b\n"));
}

// A standard error that someone else made non-blocking fills up when its
// reader is slow: the writer waits for room, and the reader, however late,
// gets every byte.
TEST(WriteAll, WaitsOnAFullNonBlockingDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i) + "\n";
  std::thread writer([&] {
    WriteAll(fds[1], text);
    close(fds[1]);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe is full by now
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  writer.join();
  close(fds[0]);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

}  // namespace
}  // namespace base
