#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "mcp/server.h"

namespace app {
namespace {

constexpr const char* kRetiredCommand =
    "The fixed ticket workflow has been retired. Ask an existing Herdr agent to use its "
    "ticket-workflow skill through dev_agent_message.";

}  // namespace

void usage() {
  static const char* const kLines[] = {
      "Usage:\n",
      "  tovrik-mcp serve\n",
      "  tovrik-mcp bridge [--audit] [--debug] [--ws url] [--allow-agent-messages]\n",
      "  tovrik-mcp agents [--query project-or-agent]\n",
      "  tovrik-mcp setup [--force]\n",
      "  tovrik-mcp xiaozhi-store-url [--url url]\n",
      "  tovrik-mcp --version\n",
  };
  for (const char* line : kLines) base::WriteAll(STDERR_FILENO, line);
}

bool isTerminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    if (isTerminal(STDIN_FILENO)) {
      bridge::RunBridge({});
    } else {
      mcp::RunMCPServer();
    }
    return 0;
  }
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve") {
    mcp::RunMCPServer();
    return 0;
  }
  if (cmd == "bridge") {
    bridge::RunBridge(rest);
    return 0;
  }
  if (cmd == "setup") {
    Setup(rest);
    return 0;
  }
  if (cmd == "xiaozhi-store-url") {
    XiaoZhiStoreURL(rest);
    return 0;
  }
  if (cmd == "agents") {
    Agents(rest);
    return 0;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    usage();
    return 0;
  }
  if (cmd == "version" || cmd == "--version") {
    base::WriteAll(STDOUT_FILENO, std::string(kProgramName) + " " + kVersion + "\n");
    return 0;
  }
  if (cmd == "start" || cmd == "finish" || cmd == "resolve" || cmd == "linear-store-api-key") {
    base::Fatal(kRetiredCommand);
  }
  usage();
  return 2;
}

}  // namespace app
