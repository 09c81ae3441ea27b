// Which Herdr session and pane this program belongs to. A process started in
// a Herdr pane inherits HERDR_ENV, HERDR_SESSION and HERDR_PANE_ID; MCP
// clients often start their servers with a handful of variables only, so when
// none of the three reaches us the binding is taken from the nearest ancestor
// process of the same user that sets any of them. It is worked out once, as
// the program starts, and kept.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace herdr {

// The three variables as one process holds them; each may be absent.
struct BindingVars {
  std::optional<std::string> env;      // HERDR_ENV
  std::optional<std::string> session;  // HERDR_SESSION
  std::optional<std::string> pane;     // HERDR_PANE_ID

  // True when at least one of the three is present, even if empty.
  bool any() const { return env || session || pane; }
};

struct Binding {
  std::string session;
  std::string pane;
  // True when the binding came from an ancestor rather than our own
  // environment; herdr is then given the three variables explicitly.
  bool inherited = false;
};

constexpr int kMaxAncestors = 16;
constexpr size_t kMaxEnvironBytes = 1 << 20;

// The binding `vars` name: HERDR_ENV exactly "1", a valid session name and a
// valid pane ID. Nothing otherwise.
std::optional<Binding> ValidBinding(const BindingVars& vars);

// The three variables of an environment block as /proc/PID/environ holds it:
// "NAME=value" entries each ended by a NUL byte (the last one may lack it).
// The first entry of a name counts, as getenv has it.
BindingVars BindingVarsOf(std::string_view environ);

// Walks up from process `start` (our parent, normally) through the process
// tree under `proc_root` to the nearest process whose environment holds any
// of the three variables, and returns the binding they name, or nothing
// when they are not a valid set (or no process has them). The walk
// examines at most kMaxAncestors processes and stops, unbound, at pid 0 or 1,
// at a process whose user IDs are not all `uid`, and at anything it cannot
// read (an environment over kMaxEnvironBytes counts as unreadable: half a
// variable must not bind us to the wrong pane).
std::optional<Binding> InheritedBinding(const std::string& proc_root, pid_t start, uid_t uid);

// Our own binding as things stand now: from our environment when any of the
// three variables is set there (a malformed set leaves us unbound), else
// from our ancestors.
std::optional<Binding> CurrentBinding();

// Our binding for the whole run: CurrentBinding as the first call found it.
// The program makes that call as it starts (app), before any parent of ours
// can end and leave us to another whose environment names another pane.
const std::optional<Binding>& ProcessBinding();

// Our environment with the binding's three variables set, for a child that
// must see the pane it runs for.
std::vector<std::string> EnvironmentWith(const Binding& binding);

}  // namespace herdr
