/*
 * Builds one bounded request from a name, arguments and limits, runs it, and turns the outcome
 * into a RunResult, weighing an exceeded limit before any other failure and returning standard
 * output only from a clean run.
 */
#include "herdr/execute.h"

#include <sys/wait.h>

#include <algorithm>

#include "base/runner.h"
#include "json/value.h"

namespace herdr {
namespace {

constexpr const char* kLimitExceeded = "command output limit exceeded";
constexpr const char* kCommandFailed = "command failed";

RunResult Failed() { return RunResult{"", base::Error(kCommandFailed)}; }

}  // namespace

Deadline Within(const base::Clock& clock, Deadline caller, std::chrono::steady_clock::duration budget) {
  return std::min(caller, clock() + budget);
}

bool Done(const base::Clock& clock, Deadline deadline) { return clock() >= deadline; }

RunResult execute(Deadline caller, const std::string& name, const std::vector<std::string>& args,
                  const std::vector<std::string>* environment, std::stop_token stop) {
  base::RunRequest request;
  // A name is looked up within the deadline, as part of the start.
  request.path = name;
  request.find = name.find('/') == std::string::npos;
  request.argv.reserve(args.size() + 1);
  // The name goes first, as argv[0], hence the one extra place reserved.
  request.argv.push_back(name);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.environment = environment;
  request.max_output = kMaxOutputBytes;
  request.deadline = Within(base::SteadyNow, caller, kCommandTimeout);
  request.stream_wait = kStreamWait;
  request.stop = std::move(stop);

  const base::RunOutcome run = base::RunProgram(request);
  // Must come before Clean(): a program that writes 1 MiB plus one byte and exits 0 still fails,
  // and its partial output is dropped.
  if (run.out.exceeded() || run.err.exceeded()) return RunResult{"", base::Error(kLimitExceeded)};
  if (!run.Clean()) {
    if (json::Valid(run.err.str())) return RunResult{run.err.str(), base::Error(kCommandFailed)};
    return Failed();
  }
  return RunResult{run.out.str(), std::nullopt};
}

}  // namespace herdr
