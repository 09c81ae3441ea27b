#include "secretstore/secretstore.h"

#include <sys/wait.h>

#include <optional>
#include <string_view>

#include "base/duration.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/time.h"
#include "base/utf8.h"

namespace secretstore {

const base::ErrorIdentity kNotFoundIdentity{};
base::Error ErrNotFound() { return base::Error("secret not found", &kNotFoundIdentity); }

std::vector<std::string> XiaoZhiURLAttributes() {
  return {"service", "tovrik-mcp", "account", "xiaozhi-mcp-url"};
}

namespace {

constexpr const char* kTool = "secret-tool";
constexpr const char* kCannotRead = "cannot read the keyring: ";
constexpr const char* kAnswerTooLong = "the keyring's answer is longer than 64 KiB";

base::Error MissingTool() { return base::Error(kMissingToolText); }

base::Error NoAnswer(const Options& options) {
  return base::Error("the keyring did not answer within " +
                     base::FormatDuration(options.give_up_after) + "; unlock it and try again");
}

// The request for one run of secret-tool, looked up in PATH within the same
// bounds: its words, its bounds, and the waiting line.
base::RunRequest Request(std::initializer_list<std::string> head,
                         const std::vector<std::string>& attributes, const Options& options) {
  base::RunRequest r;
  r.path = kTool;
  r.find = true;
  r.argv.assign(head);
  r.argv.insert(r.argv.end(), attributes.begin(), attributes.end());
  r.max_output = kMaxOutputBytes;
  r.deadline = base::SteadyNow() + options.give_up_after;
  r.notice_after = options.notice_after;
  r.notice = options.waiting ? options.waiting : [] { base::Log(kWaitingText); };
  return r;
}

// The first line of `text` that holds more than white space, trimmed and
// redacted as `options` asks; "" when there is none.
std::string FirstLine(std::string_view text, const Options& options) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    if (!line.empty()) return options.redact ? options.redact(line) : std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return "";
}

// True when secret-tool is not on PATH (found only through a relative entry
// of PATH counts as not found).
bool NotFound(const base::RunOutcome& run) {
  return run.start_error && run.start_error->Is(&base::kNoProgramIdentity);
}

bool ExitedZero(const base::RunOutcome& run) {
  return run.end == base::RunOutcome::End::kExited && WIFEXITED(run.wait_status) &&
         WEXITSTATUS(run.wait_status) == 0;
}

}  // namespace

base::Result<std::string> Lookup(const std::vector<std::string>& attributes, const Options& options) {
  // A program it starts may hold its streams; its exit decides, with what
  // it wrote by then.
  const base::RunOutcome run = base::RunProgram(Request({kTool, "lookup"}, attributes, options));
  if (NotFound(run)) return base::Fail(MissingTool());
  if (run.end == base::RunOutcome::End::kNotStarted) return base::Fail(ErrNotFound());
  if (run.end == base::RunOutcome::End::kKilled) return base::Fail(NoAnswer(options));
  if (run.out.exceeded()) return base::Fail(kAnswerTooLong);
  if (!ExitedZero(run)) {
    // Failing in silence is how secret-tool says there is no such entry;
    // anything it says is about a keyring it could not reach or open.
    std::string said = FirstLine(run.err.str(), options);
    if (said.empty()) return base::Fail(ErrNotFound());
    return base::Fail(kCannotRead + said);
  }
  return std::string(base::TrimSpace(run.out.str()));
}

base::Result<void> Store(const std::string& label, const std::string& secret,
                         const std::vector<std::string>& attributes, const Options& options) {
  base::RunRequest request = Request({kTool, "store", "--label", label}, attributes, options);
  request.input = secret;
  request.capture_out = false;
  const base::RunOutcome run = base::RunProgram(request);
  if (NotFound(run)) return base::Fail(MissingTool());
  if (run.end == base::RunOutcome::End::kNotStarted) return base::Fail(*run.start_error);
  if (run.end == base::RunOutcome::End::kKilled) return base::Fail(NoAnswer(options));
  const std::string exit_text = base::ExitText(run.wait_status);
  if (!exit_text.empty()) {
    std::string said = FirstLine(run.err.str(), options);
    return base::Fail(said.empty() ? exit_text : exit_text + ": " + said);
  }
  // A child that ended well without reading all of its input was content
  // with what it got; only another failure of the write counts.
  if (run.input_error != 0) return base::Fail("write |1: " + base::ErrnoText(run.input_error));
  return {};
}

}  // namespace secretstore
