/*
 * Runs safeLabel over one table in which an empty `want` means refused or blank, with rows on both
 * sides of an edge: 128 bytes pass and 129 do not, a tilde is refused in front but kept inside,
 * and blanks go before size and tilde are judged.
 */
#include "herdr/label.h"

#include <string>

#include <gtest/gtest.h>

namespace herdr {
namespace {

TEST(SafeLabelTest, LetsOnlyPlainShortLabelsThrough) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"trimmed", "  api\t\n", "api"},
      {"unicode blanks trimmed", "\u3000api\u00a0", "api"},
      {"inner blanks kept", "my api", "my api"},
      {"empty", "", ""},
      {"blanks only", " \t ", ""},
      {"128 bytes", std::string(128, 'a'), std::string(128, 'a')},
      {"129 bytes", std::string(129, 'a'), ""},
      {"128 bytes after trimming", " " + std::string(128, 'a') + " ", std::string(128, 'a')},
      {"slash", "a/b", ""},
      {"backslash", "a\\b", ""},
      {"tilde first", "~api", ""},
      {"tilde inside", "a~b", "a~b"},
      {"tilde after blanks", "  ~api", ""},
      {"zero-width space", "a\u200bb", ""},
      {"soft hyphen", "a\u00adb", ""},
      {"byte order mark", "\ufeffapi", ""},
      {"bidi override", "a\u202eb", ""},
      {"escape", "a\x1b[31mb", ""},
      {"delete", "a\x7f", ""},
      {"C1 control", "a\u0085b", ""},  // NEL is also white space, but inside
      {"invalid UTF-8 passes", "a\xffz", "a\xffz"},
      {"accents", "caf\u00e9", "caf\u00e9"},
      {"dot", ".", "."},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure, since the rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeLabel(c.in), c.want);
  }
}

}  // namespace
}  // namespace herdr
