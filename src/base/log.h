// The process-wide diagnostic logger: bare lines on standard error, each
// written whole with one write, so lines of different threads never mix.
// Lines often carry outside text (close reasons, the child's standard error,
// traffic, error texts), so the logger escapes what could end a line early,
// reach a terminal as a control sequence or hide and reorder the text shown:
// one event is one line, and it reads as what it holds.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes all of `text` to `fd`, retrying interrupted writes and waiting while
// a non-blocking `fd` is full; gives up silently on any other error (a closed
// terminal or pipe is not ours to fix).
void WriteAll(int fd, std::string_view text);

// `line` with control characters, characters that hide or reorder text, and
// bytes that are not valid UTF-8 written as escapes, in the forms Go's
// strconv.Quote uses: \a \b \f \n \r \v, other C0 controls, DEL and invalid
// bytes as \xhh, C1 controls (U+0080-U+009F), format characters (category Cf:
// bidirectional overrides and isolates, zero-width characters, U+FEFF, ...)
// and U+2028, U+2029 as \uhhhh (\Uhhhhhhhh past U+FFFF). Tab, backslash,
// quotes and all other text stay as they are.
std::string EscapeLogLine(std::string_view line);

// Writes EscapeLogLine(line) and a line feed to standard error in one write.
void Log(std::string_view line);

// Logs `line` and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view line);

}  // namespace base
