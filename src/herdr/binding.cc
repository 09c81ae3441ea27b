#include "herdr/binding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/fd.h"
#include "herdr/client.h"

extern char** environ;

namespace herdr {
namespace {

constexpr std::string_view kEnvName = "HERDR_ENV";
constexpr std::string_view kSessionName = "HERDR_SESSION";
constexpr std::string_view kPaneName = "HERDR_PANE_ID";
// /proc/PID/status is a few KiB; anything far larger is not one.
constexpr size_t kMaxStatusBytes = 64 * 1024;

using base::UniqueFd;

// The whole content of `name` under the directory `dir`, or nothing when it
// cannot be read or is longer than `limit`.
std::optional<std::string> ReadAt(int dir, const char* name, size_t limit) {
  UniqueFd fd(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  std::string content;
  char chunk[16 * 1024];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    if (static_cast<size_t>(n) > limit - content.size()) return std::nullopt;
    content.append(chunk, static_cast<size_t>(n));
  }
}

// A decimal number that fills `text` and fits in T.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// What the walk needs from /proc/PID/status.
struct ProcStatus {
  pid_t parent = 0;
  bool same_user = false;
};

// Reads the "PPid:" and "Uid:" lines. The process is ours only when all four
// user IDs (real, effective, saved, file system) are `uid`: a set-user-ID
// program in flight is a boundary we do not look past.
std::optional<ProcStatus> ParseStatus(std::string_view text, uid_t uid) {
  std::optional<pid_t> parent;
  std::optional<bool> same;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    auto field = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      std::string_view rest = line.substr(key.size());
      size_t start = rest.find_first_not_of(" \t");
      return start == std::string_view::npos ? std::string_view() : rest.substr(start);
    };
    if (auto v = field("PPid:")) {
      parent = ParseDecimal<pid_t>(*v);
      if (!parent) return std::nullopt;
    } else if (auto v = field("Uid:")) {
      int ids = 0;
      bool all = true;
      while (!v->empty()) {
        size_t end = v->find_first_of(" \t");
        auto id = ParseDecimal<uid_t>(v->substr(0, end));
        if (!id) return std::nullopt;
        all = all && *id == uid;
        ++ids;
        v->remove_prefix(end == std::string_view::npos ? v->size() : end);
        size_t next = v->find_first_not_of(" \t");
        v->remove_prefix(next == std::string_view::npos ? v->size() : next);
      }
      if (ids != 4) return std::nullopt;
      same = all;
    }
  }
  if (!parent || !same) return std::nullopt;
  return ProcStatus{*parent, *same};
}

std::optional<std::string> GetenvOptional(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool IsBindingEntry(std::string_view entry) {
  for (std::string_view name : {kEnvName, kSessionName, kPaneName}) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Binding> ValidBinding(const BindingVars& vars) {
  if (vars.env != "1" || !vars.session || !ValidSession(*vars.session) || !vars.pane ||
      !ValidPane(*vars.pane)) {
    return std::nullopt;
  }
  return Binding{*vars.session, *vars.pane, false};
}

BindingVars BindingVarsOf(std::string_view block) {
  BindingVars vars;
  while (!block.empty()) {
    size_t end = block.find('\0');
    std::string_view entry = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string value(entry.substr(eq + 1));
    std::optional<std::string>* slot = name == kEnvName       ? &vars.env
                                       : name == kSessionName ? &vars.session
                                       : name == kPaneName    ? &vars.pane
                                                              : nullptr;
    if (slot != nullptr && !*slot) *slot = std::move(value);
  }
  return vars;
}

std::optional<Binding> InheritedBinding(const std::string& proc_root, pid_t start, uid_t uid) {
  UniqueFd root(open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::nullopt;
  pid_t pid = start;
  for (int step = 0; step < kMaxAncestors && pid > 1; ++step) {
    // Both files are read through one handle on the process's directory, so
    // a process that ends meanwhile cannot hand its ID to another between
    // the two reads.
    UniqueFd dir(openat(root.get(), std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    auto status_text = ReadAt(dir.get(), "status", kMaxStatusBytes);
    if (!status_text) return std::nullopt;
    auto status = ParseStatus(*status_text, uid);
    if (!status || !status->same_user) return std::nullopt;
    auto block = ReadAt(dir.get(), "environ", kMaxEnvironBytes);
    if (!block) return std::nullopt;
    // The nearest process that sets any of the three decides, as our own
    // environment would: a broken or partial set (HERDR_ENV=0 says "not in
    // a pane") leaves us unbound rather than bound to a pane further up.
    const BindingVars vars = BindingVarsOf(*block);
    if (vars.any()) {
      std::optional<Binding> binding = ValidBinding(vars);
      if (binding) binding->inherited = true;
      return binding;
    }
    pid = status->parent;
  }
  return std::nullopt;
}

std::optional<Binding> CurrentBinding() {
  BindingVars own{GetenvOptional("HERDR_ENV"), GetenvOptional("HERDR_SESSION"),
                  GetenvOptional("HERDR_PANE_ID")};
  if (own.any()) return ValidBinding(own);
  return InheritedBinding("/proc", getppid(), getuid());
}

const std::optional<Binding>& ProcessBinding() {
  // Worked out by the first caller, for the whole run.
  static const std::optional<Binding> binding = CurrentBinding();
  return binding;
}

std::vector<std::string> EnvironmentWith(const Binding& binding) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsBindingEntry(*e)) env.emplace_back(*e);
  }
  env.push_back(std::string(kEnvName) + "=1");
  env.push_back(std::string(kSessionName) + "=" + binding.session);
  env.push_back(std::string(kPaneName) + "=" + binding.pane);
  return env;
}

}  // namespace herdr
