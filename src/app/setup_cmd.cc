// setup and xiaozhi-store-url: put the XiaoZhi MCP endpoint URL, which
// carries the user's token, into the Secret Service entry the bridge reads.
// Neither command checks the URL's form; the bridge does when it dials.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "base/flags.h"
#include "app/prompt.h"
#include "base/log.h"
#include "base/utf8.h"
#include "redact/redact.h"
#include "secretstore/secretstore.h"

namespace app {
namespace {

constexpr const char* kURLPrompt = "Paste XiaoZhi MCP WebSocket URL: ";
constexpr const char* kAlreadyStored = "XiaoZhi MCP URL is already stored in Secret Service.\n";
constexpr const char* kStored =
    "Stored XiaoZhi MCP URL in Secret Service as service=tovrik-mcp account=xiaozhi-mcp-url\n";

void Print(std::string_view text) { base::WriteAll(STDOUT_FILENO, text); }

// How the keyring is asked: the tool's words in an error are redacted, as
// every line we show is.
secretstore::Options KeyringOptions() {
  secretstore::Options options;
  options.redact = redact::Redactor::FromEnvironment().StringFunction();
  return options;
}

base::Result<void> storeXiaoZhiURL(std::string_view url) {
  std::string trimmed(base::TrimSpace(url));
  if (trimmed.empty()) return base::Fail("XiaoZhi MCP URL is empty");
  return secretstore::Store(secretstore::kXiaoZhiURLLabel, trimmed,
                            secretstore::XiaoZhiURLAttributes(), KeyringOptions());
}

void StoreOrDie(std::string_view url) {
  if (base::Result<void> stored = storeXiaoZhiURL(url); !stored) base::Fatal(stored.error().message());
  Print(kStored);
}

}  // namespace

void Setup(const std::vector<std::string>& args) {
  base::FlagSet flags("setup", redact::Redactor::FromEnvironment().StringFunction());
  bool* force = flags.Bool("force", false, "prompt for secrets even when they are already stored");
  flags.ParseOrExit(args);

  // Any lookup failure, a missing secret-tool included, means there is no
  // entry yet: the user is asked, and a missing tool shows at the store.
  if (!*force && secretstore::Lookup(secretstore::XiaoZhiURLAttributes(), KeyringOptions()).has_value()) {
    Print(kAlreadyStored);
    return;
  }
  StoreOrDie(Prompt(kURLPrompt));
}

void XiaoZhiStoreURL(const std::vector<std::string>& args) {
  base::FlagSet flags("xiaozhi-store-url", redact::Redactor::FromEnvironment().StringFunction());
  std::string* url_flag = flags.String("url", "", "XiaoZhi MCP WebSocket URL; if omitted, read from stdin");
  flags.ParseOrExit(args);

  std::string url(base::TrimSpace(*url_flag));
  if (url.empty()) url = Prompt(kURLPrompt);
  StoreOrDie(url);
}

}  // namespace app
