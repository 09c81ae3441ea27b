// Runs tool calls each on a thread of its own. A call never waits for
// another: it goes to a thread that is idle at that moment or to a new one.
// Threads that finish a call wait a while for the next before they end, so a
// steady stream of calls does not pay for a thread each.
#pragma once

#include <functional>

namespace mcp {

// Starts `task` on an idle call thread or a new one and returns at once.
// When no thread can be created, runs `task` on the calling thread before
// returning. Tasks still running when the process ends are abandoned.
void runDetached(std::function<void()> task);

// Starts `body` on a new detached thread; false when no thread can be created.
using ThreadStarter = bool (*)(std::function<void()> body);

// Replaces how call threads are started and returns the previous starter.
// Tests use it to make thread creation fail.
ThreadStarter setThreadStarter(ThreadStarter starter);

}  // namespace mcp
