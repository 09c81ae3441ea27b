// The desktop keyring (freedesktop Secret Service) through the secret-tool
// command, which runs as a child process with an explicit argument list.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace secretstore {

// Recognised by identity: Lookup fails with it whenever secret-tool ran but
// did not find the secret (or could not be started, or failed).
extern const base::ErrorIdentity kNotFoundIdentity;
base::Error ErrNotFound();  // text "secret not found"

// The stored secret, trimmed of white space. Fails with "secret-tool is
// required for Secret Service storage" when secret-tool is not on PATH, and
// with ErrNotFound for every other failure.
base::Result<std::string> Lookup(const std::vector<std::string>& attributes);

// Stores `secret` (written to secret-tool's standard input, no newline
// added). Fails with the missing-tool error, or with the child's error text
// ("exit status 1").
base::Result<void> Store(const std::string& label, const std::string& secret,
                         const std::vector<std::string>& attributes);

}  // namespace secretstore
