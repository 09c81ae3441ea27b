/*
 * Pins down the exact texts and outcomes of FlagSet: the usage summary, the accepted flag forms,
 * the error lines and the exit statuses. Most of the checks share the Flags fixture and compare
 * against kSummary, so a changed flag, default or help text there must be changed in both. The
 * parse and error tests walk tables and build a new set for each row, which keeps values set by
 * one row out of the next.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// A flag set shaped like the bridge's: booleans, a text flag, and a boolean
// whose default is true, so every summary form shows up.
struct Flags {
  // Must stay the first member: members are initialised in declaration order, and the pointers
  // below come from calls on it. The null redactor leaves argument text in error lines as written.
  FlagSet set{"bridge", nullptr};
  bool* audit = set.Bool("audit", false, "write one audit line per message");
  bool* reconnect = set.Bool("reconnect", true, "dial again after a lost connection");
  std::string* ws = set.String("ws", "", "XiaoZhi MCP WebSocket URL");
  std::string* child = set.String("child", "tovrik-mcp serve", "child command");
};

// Entries are sorted by name, not in the order Flags defines them, so child precedes reconnect.
// Only child and reconnect show a default, because that of audit is false and that of ws is empty.
const char kSummary[] =
    "Usage of bridge:\n"
    "  -audit\n"
    "    \twrite one audit line per message\n"
    "  -child string\n"
    "    \tchild command (default \"tovrik-mcp serve\")\n"
    "  -reconnect\n"
    "    \tdial again after a lost connection (default true)\n"
    "  -ws string\n"
    "    \tXiaoZhi MCP WebSocket URL\n";

TEST(FlagSetTest, SummaryListsFlagsByNameWithDefaults) {
  Flags f;
  EXPECT_EQ(f.set.Summary(), kSummary);
}

TEST(FlagSetTest, ShortBooleanKeepsHelpOnItsLine) {
  // "  -v" is four bytes, so the help follows a tab on the same line; a
  // one-letter text flag ("  -u string") does not qualify.
  FlagSet set("x", nullptr);
  set.Bool("v", false, "verbose");
  // The back-quoted word is used twice: as the value name after "-u" and, without its quotes, in
  // the help text.
  set.String("u", "", "the `url` to dial");
  // Covers a double quote in the default, which comes out escaped, and a line feed in the help,
  // after which the indent is repeated.
  set.String("q", "a\"b", "two\nlines");
  EXPECT_EQ(set.Summary(),
            "Usage of x:\n"
            "  -q string\n"
            "    \ttwo\n"
            "    \tlines (default \"a\\\"b\")\n"
            "  -u url\n"
            "    \tthe url to dial\n"
            "  -v\tverbose\n");
}

// One successful parse: the arguments, then the values expected afterwards. A flag that the row
// does not set keeps its default, so reconnect is true unless turned off.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  bool audit;
  bool reconnect;
  std::string ws;
  std::vector<std::string> rest;
};

// A boolean leaves a following "false" in the rest, while a text flag takes whatever comes next.
// Each occurrence of a flag overwrites the last, so "-ws a -ws=b" ends as "b".
TEST(FlagSetTest, ParsesFlagForms) {
  const ParseCase cases[] = {
      {"none", {}, false, true, "", {}},
      {"one dash bool", {"-audit"}, true, true, "", {}},
      {"two dash bool", {"--audit"}, true, true, "", {}},
      {"bool false", {"-reconnect=false"}, false, false, "", {}},
      {"bool 0", {"--reconnect=0"}, false, false, "", {}},
      {"bool T", {"-audit=T"}, true, true, "", {}},
      {"bool True", {"-audit=True", "-reconnect=FALSE"}, true, false, "", {}},
      {"bool takes no next arg", {"-audit", "false"}, true, true, "", {"false"}},
      {"text next arg", {"-ws", "wss://x"}, false, true, "wss://x", {}},
      {"text equals", {"--ws=wss://x?a=b"}, false, true, "wss://x?a=b", {}},
      {"text empty equals", {"-ws="}, false, true, "", {}},
      {"text takes a dash word", {"-ws", "-audit"}, false, true, "-audit", {}},
      {"last wins", {"-ws", "a", "-ws=b"}, false, true, "b", {}},
      {"stops at non-flag", {"x", "-audit"}, false, true, "", {"x", "-audit"}},
      {"lone dash is a non-flag", {"-", "-audit"}, false, true, "", {"-", "-audit"}},
      {"double dash ends flags", {"-audit", "--", "-ws"}, true, true, "", {"-ws"}},
      {"empty word is a non-flag", {"", "-audit"}, false, true, "", {"", "-audit"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flags f;
    std::string diag;
    // Stops the test on failure, since the value checks below mean nothing after a failed parse;
    // diag then shows the reason.
    ASSERT_EQ(f.set.Parse(c.args, &diag), FlagSet::Outcome::Ok) << diag;
    EXPECT_EQ(*f.audit, c.audit);
    EXPECT_EQ(*f.reconnect, c.reconnect);
    EXPECT_EQ(*f.ws, c.ws);
    // No row sets child, so its default has to survive every parse.
    EXPECT_EQ(*f.child, "tovrik-mcp serve");
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

// The field line holds just the first line of the diagnostic; the summary that follows is checked
// separately.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string line;
};

// Flag names are case-sensitive and are reported with one dash however many were typed, whereas a
// syntax error repeats the whole argument.
TEST(FlagSetTest, ReportsErrorsThenSummary) {
  const ErrorCase cases[] = {
      {"undefined", {"-nope"}, "flag provided but not defined: -nope"},
      {"undefined two dashes", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"undefined case", {"-Audit"}, "flag provided but not defined: -Audit"},
      {"missing text value", {"-ws"}, "flag needs an argument: -ws"},
      {"missing after others", {"-audit", "--ws"}, "flag needs an argument: -ws"},
      {"bad bool", {"-audit=yes"}, "invalid boolean value \"yes\" for -audit: parse error"},
      {"empty bool", {"--audit="}, "invalid boolean value \"\" for -audit: parse error"},
      {"bool quoted", {"-audit=a\tb"}, "invalid boolean value \"a\\tb\" for -audit: parse error"},
      {"three dashes", {"---audit"}, "bad flag syntax: ---audit"},
      {"dash equals", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes equals", {"--=x"}, "bad flag syntax: --=x"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flags f;
    std::string diag;
    ASSERT_EQ(f.set.Parse(c.args, &diag), FlagSet::Outcome::Error);
    EXPECT_EQ(diag, c.line + "\n" + kSummary);
  }
}

// Argument text in an error line goes through the set's redactor, and the
// line stays one line whatever the argument holds.
TEST(FlagSetTest, ErrorLinesRedactAndEscapeArgumentText) {
  // The rows with control characters expect them as visible escapes, so an argument cannot start a
  // second line in the output.
  const ErrorCase cases[] = {
      {"bad syntax", {"---ws=ws://h/?token=SECRET"}, "bad flag syntax: <---ws=ws://h/?token=SECRET>"},
      {"bad bool", {"--audit=ws://h/?token=SECRET"},
       "invalid boolean value \"<ws://h/?token=SECRET>\" for -audit: parse error"},
      {"undefined", {"-Authorization:SECRET=x"},
       "flag provided but not defined: -<Authorization:SECRET>"},
      {"defined name is ours", {"-ws"}, "flag needs an argument: -ws"},
      {"line feed in bad syntax", {"---a\r\nforged line\x1b[2J"},
       "bad flag syntax: <---a\\r\\nforged line\\x1b[2J>"},
      {"line feed in an undefined name", {"-a\nb"}, "flag provided but not defined: -<a\\nb>"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The angle brackets show exactly which text passed through the redactor; a name that the set
    // defines appears without them.
    FlagSet set("bridge", [](std::string_view text) { return "<" + std::string(text) + ">"; });
    set.Bool("audit", false, "write one audit line per message");
    set.String("ws", "", "XiaoZhi MCP WebSocket URL");
    std::string diag;
    ASSERT_EQ(set.Parse(c.args, &diag), FlagSet::Outcome::Error);
    // Splits at the first line feed. A raw one from an argument would cut the error line short and
    // also spoil the summary comparison.
    EXPECT_EQ(diag.substr(0, diag.find('\n')), c.line);
    EXPECT_EQ(diag.substr(diag.find('\n') + 1), set.Summary());
  }
}

// The "-help=1" form counts as well, because the value is cut off before the name is looked up.
TEST(FlagSetTest, HelpWordsGiveTheSummary) {
  for (const char* word : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(word);
    Flags f;
    std::string diag;
    // The undefined "-nope" would give Error if it were reached, so Help shows that parsing ends
    // at the help word.
    EXPECT_EQ(f.set.Parse({"-audit", word, "-nope"}, &diag), FlagSet::Outcome::Help);
    EXPECT_EQ(diag, kSummary);
  }
}

TEST(FlagSetTest, ParseOrExitEndsWithStatus) {
  // EXPECT_EXIT runs the block in a child process and matches its standard error against the
  // pattern, so the exit does not end the test program.
  EXPECT_EXIT(
      {
        Flags f;
        f.set.ParseOrExit({"--help"});
      },
      testing::ExitedWithCode(0), "^Usage of bridge:\n");
  EXPECT_EXIT(
      {
        Flags f;
        f.set.ParseOrExit({"-x"});
      },
      testing::ExitedWithCode(2), "^flag provided but not defined: -x\nUsage of bridge:\n");
}

TEST(FlagSetTest, ParseOrExitReturnsOnSuccess) {
  Flags f;
  // Here "u" becomes the value of ws, which makes "rest" the first non-flag.
  f.set.ParseOrExit({"-ws", "u", "rest"});
  EXPECT_EQ(*f.ws, "u");
  EXPECT_EQ(f.set.Args(), std::vector<std::string>{"rest"});
}

}  // namespace
}  // namespace base
