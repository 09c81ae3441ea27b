/*
 * Reads the two clocks and turns wall-clock instants into text. WallNow splits the system clock
 * into the pair of counts that FormatRFC3339 takes. The formatter checks the range first, then
 * splits the instant into a date and a time of day and writes both as fixed-width digits.
 */
#include "base/time.h"

namespace base {
namespace {

// Appends the `width` lowest decimal digits of `value`, zeros in front.
void AppendDigits(std::string& out, uint64_t value, int width) {
  out.resize(out.size() + static_cast<size_t>(width));
  // Fills from the last digit back: 7 at width 2 gives "07". Digits beyond the width are dropped.
  for (size_t i = out.size(); width-- > 0; value /= 10) out[--i] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }

Timestamp WallNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Rounding down, not toward zero, keeps the nanoseconds non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  const auto whole = floor<seconds>(now);
  return Timestamp{whole.time_since_epoch().count(),
                   static_cast<int32_t>(duration_cast<nanoseconds>(now - whole).count())};
}

Result<std::string> FormatRFC3339(Timestamp t) {
  using namespace std::chrono;
  constexpr sys_seconds kFirst = sys_days{year{0} / January / 1};
  constexpr sys_seconds kPastLast = sys_days{year{10000} / January / 1};
  const sys_seconds instant{seconds{t.seconds}};
  if (instant < kFirst || instant >= kPastLast) return Fail("year outside of range [0,9999]");

  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{instant - day};
  std::string out;
  out.reserve(32);
  AppendDigits(out, static_cast<uint64_t>(static_cast<int>(date.year())), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendDigits(out, static_cast<uint64_t>(time.hours().count()), 2);
  out += ':';
  AppendDigits(out, static_cast<uint64_t>(time.minutes().count()), 2);
  out += ':';
  AppendDigits(out, static_cast<uint64_t>(time.seconds().count()), 2);
  if (t.nanos != 0) {
    out += '.';
    // All nine digits are written before trimming: 120000000 becomes ".120000000", then ".12".
    AppendDigits(out, static_cast<uint32_t>(t.nanos), 9);
    while (out.back() == '0') out.pop_back();
  }
  out += 'Z';
  return out;
}

}  // namespace base
