#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// What a hostile peer might put into a line, and how it must show.
TEST(EscapeLogLine, ControlsAndBadBytesBecomeEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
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
      {"other text stays", "caf\xc3\xa9 \xe2\x80\x8b \xf0\x9f\x99\x82 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe2\x80\x8b \xf0\x9f\x99\x82 \xef\xbf\xbd"},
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

}  // namespace
}  // namespace base
