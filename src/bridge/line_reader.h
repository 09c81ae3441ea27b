// Reading a child's pipe line by line, the way the bridge needs it: a line
// ends at a line feed (a carriage return before it is dropped) and the last
// line may lack one. A line must fit, with its end, in a fixed number of bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace bridge {

namespace asio = boost::asio;

// The identity of the clean end of the input (text "EOF").
extern const base::ErrorIdentity kEOFIdentity;

struct Line {
  std::string text;
  bool truncated = false;  // only in Mode::Truncate
};

class LineReader {
 public:
  enum class Mode {
    Strict,    // a line too long fails the read
    Truncate,  // a line too long is cut to its first `max` bytes, the rest skipped
  };

  // Reads from `in`, which must outlive the reader.
  LineReader(asio::posix::stream_descriptor& in, size_t max, Mode mode);

  // The next line. Fails with "EOF" at the clean end of the input, with
  // "bufio.Scanner: token too long" for a line that does not fit (Strict),
  // and with the read error's text otherwise.
  asio::awaitable<base::Result<Line>> Next();

  // The next line when it is already read whole (with its line feed), without
  // reading; nothing otherwise, and Next() then tells what comes.
  std::optional<Line> TryNext();

  // What the writer has already put in the pipe, without waiting: every
  // whole line, then what follows the last line feed as a last line. Reads
  // at most about `most` bytes (a writer that never stops cannot hold us).
  // The input counts as ended afterwards.
  std::vector<Line> TakeRest(size_t most);

 private:
  // The next line from what is held: a line, the read's end ("EOF", a line
  // too long), or nothing when more must be read first.
  std::optional<base::Result<Line>> Parse();
  // Hands out the line of `nl` bytes at start_ and drops its line feed.
  Line Take(size_t nl);

  asio::posix::stream_descriptor& in_;
  size_t max_;
  Mode mode_;
  std::string data_;   // bytes read and not yet handed out, from start_
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool skipping_ = false;  // inside the rest of a cut line
  bool eof_ = false;
  std::unique_ptr<char[]> chunk_;
};

// The text of a read error on one of our pipe ends, as Go writes it.
std::string PipeErrorText(const char* op, const char* name, int error_number);

}  // namespace bridge
