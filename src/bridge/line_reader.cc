/*
 * Splits a descriptor's byte stream into lines through one buffer, data_, whose consumed front is
 * marked by start_. Next alternates Parse with awaited reads until Parse has a line or an error.
 * TryNext and TakeRest work from the same buffer, so calls made one after another lose no bytes
 * between them. TakeRest belongs last: it sets eof_, and Next then has only the buffer's remains
 * and an error to give.
 */
#include "bridge/line_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace bridge {
namespace {

constexpr size_t kChunk = 64 * 1024;

void DropCR(std::string& s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

}  // namespace

const base::ErrorIdentity kEOFIdentity;

std::string PipeErrorText(const char* op, const char* name, int error_number) {
  return std::string(op) + " " + name + ": " + base::ErrnoText(error_number);
}

LineReader::LineReader(asio::posix::stream_descriptor& in, size_t max, Mode mode)
    : in_(in), max_(max), mode_(mode), chunk_(new char[kChunk]) {}

Line LineReader::Take(size_t nl) {
  Line line{data_.substr(start_, nl), false};
  start_ += nl + 1;
  // scanned_ counts from start_, so moving start_ makes the old value meaningless.
  scanned_ = 0;
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
  DropCR(line.text);
  return line;
}

std::optional<Line> LineReader::TryNext() {
  if (skipping_) return std::nullopt;
  std::string_view pending(data_.data() + start_, data_.size() - start_);
  // Searching only max_ bytes leaves an overlong line for Next to cut or refuse.
  size_t nl = pending.substr(0, std::min(pending.size(), max_)).find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return Take(nl);
}

std::optional<base::Result<Line>> LineReader::Parse() {
  for (;;) {
    std::string_view pending(data_.data() + start_, data_.size() - start_);
    if (skipping_) {
      size_t nl = pending.find('\n');
      if (nl == std::string_view::npos) {
        data_.clear();
        start_ = 0;
        break;
      }
      start_ += nl + 1;
      skipping_ = false;
      continue;
    }
    size_t limit = std::min(pending.size(), max_);
    size_t nl = pending.substr(0, limit).find('\n', scanned_);
    if (nl != std::string_view::npos) return Take(nl);
    // With 100 bytes held, no line feed among them and a larger max_, the next search starts at
    // byte 100.
    scanned_ = limit;
    // The line feed counts towards max_: with max_ 10, nine bytes and a line feed pass, while ten
    // bytes without one do not, even at the end of the input.
    if (pending.size() >= max_) {
      if (mode_ == Mode::Strict) return base::Fail("bufio.Scanner: token too long");
      Line line{std::string(pending.substr(0, max_)), true};
      start_ += max_;
      scanned_ = 0;
      skipping_ = true;
      return line;
    }
    if (eof_ && !pending.empty()) {
      Line line{std::string(pending), false};
      data_.clear();
      start_ = 0;
      scanned_ = 0;
      DropCR(line.text);
      return line;
    }
    break;
  }
  if (eof_) return base::Fail(base::Error("EOF", &kEOFIdentity));
  // Read on, keeping what is held compact.
  if (start_ > 0 && start_ >= data_.size() / 2) {
    data_.erase(0, start_);
    start_ = 0;
  }
  return std::nullopt;
}

asio::awaitable<base::Result<Line>> LineReader::Next() {
  for (;;) {
    if (auto parsed = Parse()) co_return std::move(*parsed);
    auto [ec, n] = co_await in_.async_read_some(asio::buffer(chunk_.get(), kChunk),
                                                asio::as_tuple(asio::use_awaitable));
    // The end is not reported yet, because Parse must first hand out a last line without a line
    // feed.
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return base::Fail("read |0: file already closed");
      }
      co_return base::Fail(PipeErrorText("read", "|0", ec.value()));
    }
    data_.append(chunk_.get(), n);
  }
}

std::vector<Line> LineReader::TakeRest(size_t most) {
  boost::system::error_code ec;
  in_.non_blocking(true, ec);
  size_t taken = 0;
  // An empty pipe or a closed writer sets ec and ends the loop; the last read may pass `most` by
  // almost a chunk.
  while (!ec && taken < most) {
    size_t n = in_.read_some(asio::buffer(chunk_.get(), kChunk), ec);
    data_.append(chunk_.get(), n);
    taken += n;
  }
  // Nothing more is read: what is held ends the input.
  eof_ = true;
  std::vector<Line> lines;
  for (;;) {
    auto parsed = Parse();
    if (!parsed || !*parsed) break;
    lines.push_back(std::move(**parsed));
  }
  return lines;
}

}  // namespace bridge
