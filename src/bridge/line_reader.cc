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
  size_t nl = pending.substr(0, std::min(pending.size(), max_)).find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return Take(nl);
}

asio::awaitable<base::Result<Line>> LineReader::Next() {
  size_t scanned = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    std::string_view pending(data_.data() + start_, data_.size() - start_);
    if (skipping_) {
      size_t nl = pending.find('\n');
      if (nl == std::string_view::npos) {
        data_.clear();
        start_ = 0;
        pending = {};
      } else {
        start_ += nl + 1;
        skipping_ = false;
        continue;
      }
    } else {
      size_t limit = std::min(pending.size(), max_);
      size_t nl = pending.substr(0, limit).find('\n', scanned);
      if (nl != std::string_view::npos) co_return Take(nl);
      scanned = limit;
      if (pending.size() >= max_) {
        if (mode_ == Mode::Strict) co_return base::Fail("bufio.Scanner: token too long");
        Line line{std::string(pending.substr(0, max_)), true};
        start_ += max_;
        skipping_ = true;
        co_return line;
      }
      if (eof_) {
        if (pending.empty()) co_return base::Fail(base::Error("EOF", &kEOFIdentity));
        Line line{std::string(pending), false};
        data_.clear();
        start_ = 0;
        DropCR(line.text);
        co_return line;
      }
    }
    if (eof_) co_return base::Fail(base::Error("EOF", &kEOFIdentity));
    if (start_ > 0 && start_ >= data_.size() / 2) {
      data_.erase(0, start_);
      start_ = 0;
    }
    auto [ec, n] = co_await in_.async_read_some(asio::buffer(chunk_.get(), kChunk),
                                                asio::as_tuple(asio::use_awaitable));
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

}  // namespace bridge
