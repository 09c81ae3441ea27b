#include "app/app.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "herdr/binding.h"
#include "mcp/server.h"

namespace app {
namespace {

constexpr const char* kRetiredCommand =
    "The fixed ticket workflow has been retired. Ask an existing Herdr agent to use its "
    "ticket-workflow skill through dev_agent_message.";

// An ignored SIGCHLD survives exec: the kernel would then reap our children
// itself and leave us nothing to wait for, and a blocked one would stay
// blocked in every thread. Whatever the launcher left, the default it is.
void ResetChildSignal() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
}

// A handler that does nothing. Caught rather than ignored, so that the
// disposition does not reach the programs we start.
void IgnorePipeSignal(int) {}

// The two roles that write to pipes whose reader may go at any time (the
// server's client, the bridge's child) take the broken pipe as a failed
// write (EPIPE), not as the end of the process. The commands keep the
// default. Outside programs need neither: the runner never raises SIGPIPE.
void CatchBrokenPipes() {
  struct sigaction sa = {};
  sa.sa_handler = IgnorePipeSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

// The server, and the agents command that runs its tool: the Herdr binding
// is worked out now, from the parent that started us, before that parent
// can end and hand us to another.
void RunServer() {
  CatchBrokenPipes();
  herdr::ProcessBinding();
  mcp::runMCPServer();
}

void RunBridgeRole(const std::vector<std::string>& args) {
  CatchBrokenPipes();
  bridge::RunBridge(args);
}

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
  ResetChildSignal();
  if (args.empty()) {
    if (isTerminal(STDIN_FILENO)) {
      RunBridgeRole({});
    } else {
      RunServer();
    }
    return 0;
  }
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve") {
    RunServer();
    return 0;
  }
  if (cmd == "bridge") {
    RunBridgeRole(rest);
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
    herdr::ProcessBinding();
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
