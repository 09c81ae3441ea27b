// Secretstore: the desktop keyring (freedesktop Secret Service) through the
// secret-tool command, which runs through the program's bounded runner
// (base/runner.h), and the one entry the program keeps there. It does not
// talk D-Bus itself, and it never unlocks or creates a keyring: secret-tool
// and the desktop do, and the desktop may ask the user to unlock it while
// we wait, so a wait is announced after 2 seconds and given up after 2
// minutes. The secret travels only over the child's standard streams: it
// never shows up in an argument list, a log line or an error text. The
// tool's own words do (the first line it wrote on its error stream), after
// the caller's redaction (Options), since this area knows none of its own.
//
//   secretstore.h  lookup, store and the endpoint URL's entry (this file)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace secretstore {

// The one entry the program keeps: the XiaoZhi endpoint URL, under these
// attributes (in the order secret-tool is given them) and this label. The
// setup commands store it, the bridge looks it up.
std::vector<std::string> XiaoZhiURLAttributes();  // service tovrik-mcp account xiaozhi-mcp-url
inline constexpr const char* kXiaoZhiURLLabel = "Tovrik MCP XiaoZhi URL";

// Recognised by identity: Lookup fails with it when the keyring answered
// that it holds no such secret (secret-tool failed without a word on its
// error stream), or secret-tool could not be started.
extern const base::ErrorIdentity kNotFoundIdentity;
base::Error ErrNotFound();  // text "secret not found"

// Text of the error both operations give when secret-tool is not on PATH
// (found only through a relative entry of PATH counts as not found).
inline constexpr const char* kMissingToolText =
    "secret-tool is required for Secret Service storage";

// The line logged when the keyring keeps us waiting.
inline constexpr const char* kWaitingText = "waiting for the keyring; unlock it to go on";

// The most of secret-tool's output (either stream) that is read: a URL is
// far shorter.
inline constexpr size_t kMaxOutputBytes = 64 * 1024;

// How a call waits for secret-tool, and what it does with the tool's words.
struct Options {
  // After this long without an answer, `waiting` is called once (by
  // default it logs kWaitingText). Tests shorten both times.
  std::chrono::steady_clock::duration notice_after = std::chrono::seconds(2);
  std::function<void()> waiting;
  // After this long secret-tool is killed and the call fails with "the
  // keyring did not answer within 2m0s; unlock it and try again".
  std::chrono::steady_clock::duration give_up_after = std::chrono::minutes(2);
  // Applied to the line secret-tool wrote before it enters an error text:
  // the caller's redaction. As it stands when not given.
  std::function<std::string(std::string_view)> redact;
};

// Runs `secret-tool lookup ATTRIBUTES...` (standard input the null device)
// and returns its output trimmed of white space; an empty output is an empty
// secret. Fails with the missing-tool error when secret-tool is not on PATH;
// with ErrNotFound when it could not start or failed without a word on its
// error stream (the keyring holds no such entry); otherwise, the keyring
// could not be read, with "cannot read the keyring: " and the first line it
// wrote there, "the keyring's answer is longer than 64 KiB", or the give-up
// text of Options.
base::Result<std::string> Lookup(const std::vector<std::string>& attributes,
                                 const Options& options = {});

// Runs `secret-tool store --label LABEL ATTRIBUTES...` with `secret` written
// to its standard input exactly (no newline added) and its output discarded.
// Fails with the missing-tool error, the give-up text of Options, or the
// child's error text ("exit status 1", "signal: killed", "fork/exec ...:
// ..."), followed by ": " and the first line it wrote on its error stream,
// if it wrote one ("exit status 1: Cannot autolaunch D-Bus ...").
base::Result<void> Store(const std::string& label, const std::string& secret,
                         const std::vector<std::string>& attributes,
                         const Options& options = {});

}  // namespace secretstore
