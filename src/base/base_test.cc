#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace base {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"Docs.LocalHost.", R"("Docs.LocalHost.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(UTF8, TrimsFoldsAndLowers) {
  EXPECT_EQ(TrimSpace("\xc2\xa0 api\t\xe3\x80\x80"), "api");
  EXPECT_EQ(TrimSpace(" x\xe3\x80\x80\x80 "), "x\xe3\x80\x80\x80");
  EXPECT_EQ(TrimSpace("\xff \xc2\xa0"), "\xff");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimASCIISpace(" \xc2\xa0x \n"), "\xc2\xa0x");
  EXPECT_TRUE(EqualFold("Straße", "STRAßE"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_EQ(ToLower("ÄBC\xff"), "äbc\xef\xbf\xbd");
  EXPECT_TRUE(IsFormat(0x200B));
  EXPECT_TRUE(IsFormat(0xFEFF));
  EXPECT_FALSE(IsFormat('a'));
  EXPECT_TRUE(IsControl(0x85));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbd"));
}

TEST(Process, SpawnsWithPipesAndReportsExit) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  auto child = Spawn(*sh, {"sh", "-c", "echo out; echo err >&2; exit 3"}, SpawnOptions{});
  ASSERT_TRUE(child.has_value());
  std::string out(64, '\0');
  ssize_t n = read(child->out, out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(ExitText(Wait(child->pid)), "exit status 3");
  ClosePipes(*child);

  auto killed = Spawn(*sh, {"sh", "-c", "sleep 10"}, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(killed.has_value());
  Kill(killed->pid);
  EXPECT_EQ(ExitText(Wait(killed->pid)), "signal: killed");

  auto missing = Spawn("/nonexistent/prog", {"prog"}, SpawnOptions{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_FALSE(LookPath("surely-not-a-program-here").has_value());
}

TEST(Error, IdentitySurvivesWrapping) {
  static const ErrorIdentity kId;
  Error inner("secret not found", &kId);
  Error outer = Error::Wrap("lookup: secret not found", inner);
  EXPECT_TRUE(outer.Is(&kId));
  EXPECT_FALSE(Error("secret not found").Is(&kId));
}

}  // namespace
}  // namespace base
