#include "secretstore/secretstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/base/stalled_program.h"

namespace secretstore {
namespace {

namespace fs = std::filesystem;

// The program's own entry; the command lines below spell its attributes and
// label out, so a change to them shows here.
const std::vector<std::string> kAttributes = XiaoZhiURLAttributes();
constexpr const char* kLabel = kXiaoZhiURLLabel;
constexpr const char* kSecret = "wss://api.example.test/mcp/?token=abc.DEF-123";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts tests/fakes/secret-tool first on PATH (or no secret-tool at all) and
// clears the fake's knobs; the fake records its calls in log_.
class SecretStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kKnobs[] = {"FAKE_SECRET_TOOL_OUT",    "FAKE_SECRET_TOOL_ERR",
                                           "FAKE_SECRET_TOOL_NOREAD", "FAKE_SECRET_TOOL_EXIT",
                                           "FAKE_SECRET_TOOL_KILL",   "FAKE_SECRET_TOOL_WAIT",
                                           "FAKE_SECRET_TOOL_FLOOD"};

  void SetUp() override {
    char tmpl[] = "/tmp/secretstore_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    bin_ = root_ / "bin";
    log_ = root_ / "log";
    fs::create_directories(bin_);
    fs::create_directories(log_);
    fs::create_symlink(fs::path(TOVRIK_SOURCE_DIR) / "tests/fakes/secret-tool", bin_ / "secret-tool");
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_SECRET_TOOL_LOG", log_.c_str(), 1);
    for (const char* knob : kKnobs) unsetenv(knob);
  }

  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_SECRET_TOOL_LOG");
    for (const char* knob : kKnobs) unsetenv(knob);
    fs::remove_all(root_);
  }

  // The arguments the fake received.
  std::vector<std::string> Args() const {
    std::vector<std::string> args;
    std::string all = ReadFile(log_ / "args");
    size_t start = 0;
    for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(all.substr(start, nul - start));
    }
    return args;
  }
  std::string Fd(int fd) const {
    std::string target = ReadFile(log_ / ("fd" + std::to_string(fd)));
    if (!target.empty() && target.back() == '\n') target.pop_back();
    return target;
  }
  void RemoveTool() { fs::remove(bin_ / "secret-tool"); }

  fs::path root_, bin_, log_;
  std::string old_path_;
};

// The lookup runs with the exact command line, standard input from the null
// device, and both output streams in pipes; what it says on its error stream
// does not show when it succeeds.
TEST_F(SecretStoreTest, LookupCommandLineAndStreams) {
  setenv("FAKE_SECRET_TOOL_OUT", "value\n", 1);
  setenv("FAKE_SECRET_TOOL_ERR", "diagnostic that must not show\n", 1);
  auto got = Lookup(kAttributes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "value");
  EXPECT_EQ(Args(), (std::vector<std::string>{"lookup", "service", "tovrik-mcp", "account", "xiaozhi-mcp-url"}));
  EXPECT_EQ(Fd(0), "/dev/null");
  EXPECT_EQ(Fd(1).rfind("pipe:", 0), 0u) << Fd(1);
  EXPECT_EQ(Fd(2).rfind("pipe:", 0), 0u) << Fd(2);
}

// What the tool prints is the secret, without surrounding white space.
TEST_F(SecretStoreTest, LookupTrimsOutput) {
  struct Case {
    const char* name;
    const char* out;
    const char* want;
  } cases[] = {
      {"newline", "s3cret\n", "s3cret"},
      {"spaces and tabs", " \t s3cret \t\r\n", "s3cret"},
      {"inner space kept", "two  words\n", "two  words"},
      {"unicode space", "\xc2\xa0s3cret\xe3\x80\x80\n", "s3cret"},
      {"empty output is an empty secret", "", ""},
      {"only white space", " \n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("FAKE_SECRET_TOOL_OUT", c.out, 1);
    auto got = Lookup(kAttributes);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Every way the tool can fail without a word on its error stream is
// ErrNotFound, recognised by identity: the keyring answered, and holds no
// such entry.
TEST_F(SecretStoreTest, LookupFailuresAreNotFound) {
  struct Case {
    const char* name;
    const char* knob;
    const char* value;
  } cases[] = {
      {"exit 1 with output", "FAKE_SECRET_TOOL_EXIT", "1"},
      {"exit 2", "FAKE_SECRET_TOOL_EXIT", "2"},
      {"killed", "FAKE_SECRET_TOOL_KILL", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* knob : kKnobs) unsetenv(knob);
    setenv("FAKE_SECRET_TOOL_OUT", "partial output\n", 1);
    setenv(c.knob, c.value, 1);
    auto got = Lookup(kAttributes);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(&kNotFoundIdentity));
    EXPECT_EQ(got.error().message(), "secret not found");
  }
}

// A failure with something on the error stream is a keyring that could not
// be read: the error says so with the first line of it that is not blank, and
// is not ErrNotFound. An answer past 64 KiB is refused whole.
TEST_F(SecretStoreTest, LookupKeyringFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> knobs;
    const char* want;  // nullptr: ErrNotFound
  } cases[] = {
      {"no bus", {{"FAKE_SECRET_TOOL_EXIT", "1"},
                  {"FAKE_SECRET_TOOL_ERR", "Cannot autolaunch D-Bus without X11 $DISPLAY\n"}},
       "cannot read the keyring: Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {"first line that says something",
       {{"FAKE_SECRET_TOOL_EXIT", "1"}, {"FAKE_SECRET_TOOL_ERR", "\n \t\r\n  locked \r\nsecond\n"}},
       "cannot read the keyring: locked"},
      {"no line feed", {{"FAKE_SECRET_TOOL_EXIT", "1"}, {"FAKE_SECRET_TOOL_ERR", "refused"}},
       "cannot read the keyring: refused"},
      {"only blank lines", {{"FAKE_SECRET_TOOL_EXIT", "1"}, {"FAKE_SECRET_TOOL_ERR", "\n \n"}},
       nullptr},
      {"killed after a word", {{"FAKE_SECRET_TOOL_KILL", "1"}, {"FAKE_SECRET_TOOL_ERR", "bye\n"}},
       "cannot read the keyring: bye"},
      {"a flood of output", {{"FAKE_SECRET_TOOL_FLOOD", "out"}},
       "the keyring's answer is longer than 64 KiB"},
      {"a flood of words", {{"FAKE_SECRET_TOOL_FLOOD", "err"}}, "cannot read the keyring: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* knob : kKnobs) unsetenv(knob);
    for (const auto& [knob, value] : c.knobs) setenv(knob, value, 1);
    auto got = Lookup(kAttributes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Is(&kNotFoundIdentity), c.want == nullptr);
    EXPECT_EQ(got.error().message(), c.want ? c.want : "secret not found");
  }
}

// The tool's words enter an error only through the caller's redaction; the
// rest of the text is ours.
TEST_F(SecretStoreTest, ToolWordsPassTheCallersRedaction) {
  Options options;
  options.redact = [](std::string_view line) { return "<" + std::string(line) + ">"; };
  setenv("FAKE_SECRET_TOOL_EXIT", "1", 1);
  setenv("FAKE_SECRET_TOOL_ERR", "token=abc\n", 1);
  auto got = Lookup(kAttributes, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cannot read the keyring: <token=abc>");
  auto stored = Store(kLabel, kSecret, kAttributes, options);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "exit status 1: <token=abc>");
}

// A keyring that keeps secret-tool waiting (for the user to unlock it) is
// announced once after the notice time, and given up at the give-up time,
// with the tool killed; one that answers in time is waited for. A
// secret-tool whose start stalls (on a mount that does not answer) is
// announced and given up alike.
TEST_F(SecretStoreTest, WaitingForTheKeyring) {
  struct Case {
    const char* name;
    const char* wait;
    bool store;
    bool start_stalls;
    int notices;
    const char* want;  // "" for success
  } cases[] = {
      {"lookup answers in time", "0.4", false, false, 1, ""},
      {"store answers in time", "0.4", true, false, 1, ""},
      {"lookup never answers", "forever", false, false, 1,
       "the keyring did not answer within 3s; unlock it and try again"},
      {"store never answers", "forever", true, false, 1,
       "the keyring did not answer within 3s; unlock it and try again"},
      {"lookup never starts", "0", false, true, 1,
       "the keyring did not answer within 3s; unlock it and try again"},
      {"store never starts", "0", true, true, 1,
       "the keyring did not answer within 3s; unlock it and try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testkit::StalledProgram> stalled;
    if (c.start_stalls) {
      RemoveTool();
      stalled.emplace(fs::path(TOVRIK_SOURCE_DIR) / "tests/fakes/secret-tool", bin_ / "secret-tool");
      if (!stalled->stalled()) GTEST_SKIP() << "no file lease here";
    }
    setenv("FAKE_SECRET_TOOL_WAIT", c.wait, 1);
    setenv("FAKE_SECRET_TOOL_OUT", "s3cret\n", 1);
    int notices = 0;
    Options options;
    options.notice_after = std::chrono::milliseconds(150);
    options.give_up_after = std::chrono::seconds(3);
    options.waiting = [&] { ++notices; };
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (c.store) {
      auto stored = Store(kLabel, kSecret, kAttributes, options);
      if (!stored) error = stored.error().message();
    } else {
      auto got = Lookup(kAttributes, options);
      if (!got) error = got.error().message();
      else EXPECT_EQ(*got, "s3cret");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, c.want);
    EXPECT_EQ(notices, c.notices);
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// A secret-tool that cannot be started (its interpreter is missing) counts as
// not found for a lookup; a store passes the start error on.
TEST_F(SecretStoreTest, ToolThatCannotStart) {
  RemoveTool();
  {
    std::ofstream script(bin_ / "secret-tool");
    script << "#!/nonexistent/interpreter\n";
  }
  fs::permissions(bin_ / "secret-tool", fs::perms::owner_all);
  auto looked = Lookup(kAttributes);
  ASSERT_FALSE(looked.has_value());
  EXPECT_TRUE(looked.error().Is(&kNotFoundIdentity));

  auto stored = Store(kLabel, kSecret, kAttributes);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(),
            "fork/exec " + (bin_ / "secret-tool").string() + ": no such file or directory");
}

// Without secret-tool on PATH both operations say so, and nothing is run; the
// lookup error is not ErrNotFound. A tool found only through a relative PATH
// entry, in the working directory, counts as missing: it is never given the
// secret nor asked for it.
TEST_F(SecretStoreTest, MissingTool) {
  struct Case {
    const char* name;
    std::string path;
    fs::path cwd;
  } cases[] = {
      {"not on PATH", bin_.string() + "/none", "/"},
      {"empty entry", ":/nonexistent", bin_},
      {"dot entry", "/nonexistent:.", bin_},
      {"relative entry", "bin", root_},
  };
  const fs::path saved_cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("PATH", c.path.c_str(), 1);
    fs::current_path(c.cwd);
    auto looked = Lookup(kAttributes);
    auto stored = Store(kLabel, kSecret, kAttributes);
    fs::current_path(saved_cwd);
    ASSERT_FALSE(looked.has_value());
    EXPECT_FALSE(looked.error().Is(&kNotFoundIdentity));
    EXPECT_EQ(looked.error().message(), "secret-tool is required for Secret Service storage");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), "secret-tool is required for Secret Service storage");
    EXPECT_FALSE(fs::exists(log_ / "args"));
  }
}

// The store gets the label and attributes as arguments and the secret, byte
// for byte and with no newline, on its standard input (a socket, so that a
// tool that stops reading cannot end us with SIGPIPE); its output goes to the
// null device and its error stream to us.
TEST_F(SecretStoreTest, StoreCommandLineAndStreams) {
  setenv("FAKE_SECRET_TOOL_OUT", "ignored\n", 1);
  auto stored = Store(kLabel, kSecret, kAttributes);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(Args(), (std::vector<std::string>{"store", "--label", "Tovrik MCP XiaoZhi URL", "service", "tovrik-mcp",
                                              "account", "xiaozhi-mcp-url"}));
  EXPECT_EQ(ReadFile(log_ / "stdin"), kSecret);
  EXPECT_EQ(Fd(0).rfind("socket:", 0), 0u) << Fd(0);
  EXPECT_EQ(Fd(1), "/dev/null");
  EXPECT_EQ(Fd(2).rfind("pipe:", 0), 0u) << Fd(2);
}

// Secrets are passed through untouched, whatever their size or bytes.
TEST_F(SecretStoreTest, StoreWritesSecretExactly) {
  struct Case {
    const char* name;
    std::string secret;
  } cases[] = {
      {"empty", ""},
      {"white space kept", "  x \n"},
      {"binary bytes", std::string("a\0b\xff\r\n", 6)},
      {"larger than a pipe buffer", std::string(1 << 20, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = Store(kLabel, c.secret, kAttributes);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(ReadFile(log_ / "stdin"), c.secret);
  }
}

// A failed store reports the child's exit as Go's process errors read it,
// then the first line the tool wrote on its error stream, if any; never the
// secret or what it printed on its output.
TEST_F(SecretStoreTest, StoreFailures) {
  struct Case {
    const char* name;
    const char* knob;
    const char* value;
    const char* said;
    const char* want;
  } cases[] = {
      {"exit 1", "FAKE_SECRET_TOOL_EXIT", "1", "secret-tool: cannot create an item\nmore\n",
       "exit status 1: secret-tool: cannot create an item"},
      {"exit 3 in silence", "FAKE_SECRET_TOOL_EXIT", "3", "", "exit status 3"},
      {"exit 1, blank words", "FAKE_SECRET_TOOL_EXIT", "1", " \n", "exit status 1"},
      {"killed", "FAKE_SECRET_TOOL_KILL", "1", "", "signal: killed"},
      {"killed after a word", "FAKE_SECRET_TOOL_KILL", "1", "bye\n", "signal: killed: bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* knob : kKnobs) unsetenv(knob);
    setenv("FAKE_SECRET_TOOL_OUT", "noise\n", 1);
    setenv("FAKE_SECRET_TOOL_ERR", c.said, 1);
    setenv(c.knob, c.value, 1);
    auto stored = Store(kLabel, kSecret, kAttributes);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), c.want);
  }
}

// A child that ends without reading its input breaks our pipe: that must not
// end this process, and the outcome is the child's exit alone.
TEST_F(SecretStoreTest, StoreChildThatDoesNotRead) {
  setenv("FAKE_SECRET_TOOL_NOREAD", "1", 1);
  const std::string big(4 << 20, 's');
  auto stored = Store(kLabel, big, kAttributes);
  EXPECT_TRUE(stored.has_value()) << stored.error().message();

  setenv("FAKE_SECRET_TOOL_EXIT", "1", 1);
  stored = Store(kLabel, big, kAttributes);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "exit status 1");

  // No SIGPIPE was raised, nor left pending for someone else to trip over
  // (its default disposition would have ended this test).
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace secretstore
