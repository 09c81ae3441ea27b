#include "secretstore/secretstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  static constexpr const char* kKnobs[] = {"FAKE_SECRET_TOOL_OUT", "FAKE_SECRET_TOOL_ERR",
                                           "FAKE_SECRET_TOOL_NOREAD", "FAKE_SECRET_TOOL_EXIT",
                                           "FAKE_SECRET_TOOL_KILL"};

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
// device, its output in a pipe and its diagnostics thrown away.
TEST_F(SecretStoreTest, LookupCommandLineAndStreams) {
  setenv("FAKE_SECRET_TOOL_OUT", "value\n", 1);
  setenv("FAKE_SECRET_TOOL_ERR", "diagnostic that must not show\n", 1);
  auto got = Lookup(kAttributes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "value");
  EXPECT_EQ(Args(), (std::vector<std::string>{"lookup", "service", "tovrik-mcp", "account", "xiaozhi-mcp-url"}));
  EXPECT_EQ(Fd(0), "/dev/null");
  EXPECT_EQ(Fd(1).rfind("pipe:", 0), 0u) << Fd(1);
  EXPECT_EQ(Fd(2), "/dev/null");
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

// Every way the tool can fail is ErrNotFound, recognised by identity.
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
// for byte and with no newline, on its standard input; its output streams go
// to the null device.
TEST_F(SecretStoreTest, StoreCommandLineAndStreams) {
  setenv("FAKE_SECRET_TOOL_OUT", "ignored\n", 1);
  auto stored = Store(kLabel, kSecret, kAttributes);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(Args(), (std::vector<std::string>{"store", "--label", "Tovrik MCP XiaoZhi URL", "service", "tovrik-mcp",
                                              "account", "xiaozhi-mcp-url"}));
  EXPECT_EQ(ReadFile(log_ / "stdin"), kSecret);
  EXPECT_EQ(Fd(0).rfind("pipe:", 0), 0u) << Fd(0);
  EXPECT_EQ(Fd(1), "/dev/null");
  EXPECT_EQ(Fd(2), "/dev/null");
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

// A failed store reports the child's exit as Go's process errors read, and
// never the secret or the tool's own diagnostics.
TEST_F(SecretStoreTest, StoreFailures) {
  struct Case {
    const char* name;
    const char* knob;
    const char* value;
    const char* want;
  } cases[] = {
      {"exit 1", "FAKE_SECRET_TOOL_EXIT", "1", "exit status 1"},
      {"exit 3", "FAKE_SECRET_TOOL_EXIT", "3", "exit status 3"},
      {"killed", "FAKE_SECRET_TOOL_KILL", "1", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* knob : kKnobs) unsetenv(knob);
    setenv("FAKE_SECRET_TOOL_ERR", "secret-tool: cannot create an item\n", 1);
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

  // No SIGPIPE was left pending for someone else to trip over.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace secretstore
