/*
 * Pins how the bridge's command-line helpers split, trim and default their text, with Unicode
 * white space counted as white space.
 */
#include "bridge/child_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace bridge {
namespace {

TEST(SplitArgsTest, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    // Some literals are broken after an escape such as \xA0 because the b that follows is a hex
    // digit and would be read as part of the escape.
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"serve", {"serve"}},
      {"serve  --x", {"serve", "--x"}},
      {"  a\tb\r\nc  ", {"a", "b", "c"}},
      {"\"a b\" c", {"\"a", "b\"", "c"}},
      {"a\xC2\xA0" "b", {"a", "b"}},         // NO-BREAK SPACE is white space
      {"a\xE3\x80\x80" "b", {"a", "b"}},     // IDEOGRAPHIC SPACE too
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},  // ZERO WIDTH SPACE is not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(splitArgs(c.text), c.want);
  }
}

TEST(FirstNonEmptyTest, ReturnsTheFirstValueWithTextTrimmed) {
  EXPECT_EQ(firstNonEmpty({}), "");
  EXPECT_EQ(firstNonEmpty({"", "  ", "\t"}), "");
  EXPECT_EQ(firstNonEmpty({"  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" a\n", "b"}), "a");
  // The first value is a single NO-BREAK SPACE, two bytes in UTF-8, and trims to nothing.
  EXPECT_EQ(firstNonEmpty({"\xC2\xA0", "x"}), "x");
}

TEST(DefaultSelfCommandTest, NamesThisExecutable) {
  std::string self = defaultSelfCommand();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], '/');
  EXPECT_EQ(access(self.c_str(), X_OK), 0);
  // The running executable is the test binary itself, so its path has to contain this name.
  EXPECT_NE(self.find("bridge_test"), std::string::npos);
}

}  // namespace
}  // namespace bridge
