// Secretstore: the desktop keyring (freedesktop Secret Service) through the
// secret-tool command, which runs as a child process with an explicit
// argument list, and the one entry the program keeps there. It does not talk
// D-Bus itself, and it never unlocks or creates a keyring: secret-tool and
// the desktop do. The secret travels only over the child's standard streams:
// it never shows up in an argument list, a log line or an error text.
//
//   secretstore.h  lookup, store and the endpoint URL's entry (this file)
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace secretstore {

// The one entry the program keeps: the XiaoZhi endpoint URL, under these
// attributes (in the order secret-tool is given them) and this label. The
// setup commands store it, the bridge looks it up.
std::vector<std::string> XiaoZhiURLAttributes();  // service tovrik-mcp account xiaozhi-mcp-url
inline constexpr const char* kXiaoZhiURLLabel = "Tovrik MCP XiaoZhi URL";

// Recognised by identity: Lookup fails with it whenever secret-tool ran but
// did not find the secret (or could not be started, or failed).
extern const base::ErrorIdentity kNotFoundIdentity;
base::Error ErrNotFound();  // text "secret not found"

// Text of the error both operations give when secret-tool is not on PATH
// (found only through a relative entry of PATH counts as not found).
inline constexpr const char* kMissingToolText =
    "secret-tool is required for Secret Service storage";

// Runs `secret-tool lookup ATTRIBUTES...` (standard input the null device,
// standard error discarded) and returns its output trimmed of white space;
// an empty output is an empty secret. Fails with the missing-tool error
// when secret-tool is not on PATH, and with ErrNotFound for every other
// failure. Waits as long as the child runs.
base::Result<std::string> Lookup(const std::vector<std::string>& attributes);

// Runs `secret-tool store --label LABEL ATTRIBUTES...` with `secret` written
// to its standard input exactly (no newline added) and its output discarded.
// Fails with the missing-tool error, or with the child's error text
// ("exit status 1", "signal: killed", "fork/exec ...: ..."). Waits as long
// as the child runs.
base::Result<void> Store(const std::string& label, const std::string& secret,
                         const std::vector<std::string>& attributes);

}  // namespace secretstore
