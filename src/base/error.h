// Base: the small pieces the other areas share, each done one way for the whole
// program. It knows nothing of JSON, MCP, Herdr or the bridge, and depends on
// no other area; ICU answers its Unicode questions.
//
//   error.h     Error and Result: failures as values; an errno's text (this file)
//   strings.h   ASCII character classes, hex digits, joining
//   utf8.h      UTF-8 decoding and Unicode white space, case and categories
//   quote.h     text quoted for messages as Go's strconv.Quote quotes
//   log.h       the diagnostic logger: one escaped line per event on standard error
//   flags.h     the command-line flag parser of every command
//   process.h   starting child processes; a Child kills and reaps itself when dropped
//   runner.h    the bounded runner every outside program runs through
//   host_lookup.h  name lookups, bounded in flight, that a deadline or a stop can abandon
//   keyed_hash.h  a hash keyed once per process, for tables keyed by outside input
//   fd.h        a file descriptor with one owner, closed when dropped
//   time.h      the clock deadlines are decided on, and an instant's RFC 3339 text
//   duration.h  a wait's text as Go's time.Duration writes it ("1m4s")
//
// Errors are values. An Error carries the one English sentence that users see,
// optionally the error it wraps (its cause) and an identity for shared error
// values that callers recognise by identity rather than by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace base {

// The address of an ErrorIdentity object names a shared error value.
struct ErrorIdentity {};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const ErrorIdentity* identity)
      : message_(std::move(message)), identity_(identity) {}

  // An error whose text is `message` and that keeps `cause` attached, as a
  // wrap does, for Is to look through. The caller builds the full text.
  static Error Wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorIdentity* identity() const { return identity_; }

  // True when this error or any error in its cause chain has `identity`.
  bool Is(const ErrorIdentity* identity) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->identity_ == identity) return true;
    }
    return false;
  }

 private:
  std::string message_;
  const ErrorIdentity* identity_ = nullptr;
  std::shared_ptr<Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return base::Fail("text");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The system's text for an errno value as Go's syscall errors give it: the C
// library's English text with its first letter in lower case ("no such file
// or directory").
std::string ErrnoText(int error_number);

}  // namespace base
