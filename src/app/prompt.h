// Asking the user for one line at a prompt. The line is what the setup
// commands store in the keyring and carries the user's token, so on a
// terminal it is read with echo turned off, the way password prompts are.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// Reads from `fd` up to and including the first line feed (the line may be
// of any length) and returns the text read, the line feed included. Fails
// with "EOF" when input ends before a line feed, and with
// "read /dev/stdin: REASON" when a read fails.
base::Result<std::string> ReadLine(int fd);

// Writes `text` to standard error without a line feed, reads one line from
// standard input and returns it trimmed of white space. On a terminal, echo
// is off while the line is read and is restored on every way out, a signal
// that ends the process included. A failed read ends the process with the
// error's text as a fatal diagnostic ("EOF" at end of input).
std::string Prompt(const std::string& text);

}  // namespace app
