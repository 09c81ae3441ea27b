/*
 * Keeps one mutex-guarded end time: Start only ever moves it later, and Running turns false once
 * the clock reaches it.
 */
#include "search/bot_check.h"

#include <algorithm>

namespace search {

BotCheckPause& BotCheckPause::Process() {
  static BotCheckPause pause;
  return pause;
}

void BotCheckPause::Start() {
  auto until = clock_() + kBotCheckPause;
  std::lock_guard lock(mu_);
  until_ = std::max(until_, until);
}

bool BotCheckPause::Running() const {
  auto now = clock_();
  std::lock_guard lock(mu_);
  return now < until_;
}

}  // namespace search
