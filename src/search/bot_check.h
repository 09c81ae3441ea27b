// The pause after a bot check. When DuckDuckGo's result page takes a client
// for a bot it answers a challenge page in place of results (how one is
// recognised is in web_results_internal.h); a client that knocks again at
// once keeps itself flagged, so for a while after a bot check no request
// goes to the result page at all. Page and site search are not held back.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace search {

// The error of a search that met a bot check, or came during the pause
// after one.
inline constexpr std::string_view kBotCheckMessage =
    "DuckDuckGo answered with a bot check instead of results; try again in a few minutes";

// How long the result page is left alone after a bot check.
inline constexpr std::chrono::seconds kBotCheckPause{60};

// The program keeps one for the whole process (Process()); it may be shared
// by calls running at once. Tests make their own, on a clock they move.
class BotCheckPause {
 public:
  explicit BotCheckPause(base::Clock clock = base::SteadyNow) : clock_(std::move(clock)) {}
  BotCheckPause(const BotCheckPause&) = delete;
  BotCheckPause& operator=(const BotCheckPause&) = delete;

  // The one the program uses, on the real steady clock.
  static BotCheckPause& Process();

  // Notes a bot check met now: the pause lasts kBotCheckPause from now, or
  // longer when an earlier start already reaches further.
  void Start();

  // True until kBotCheckPause has passed since the latest Start.
  bool Running() const;

 private:
  base::Clock clock_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::time_point::min();
};

}  // namespace search
