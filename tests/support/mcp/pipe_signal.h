// For tests that write to a pipe nobody reads: SIGPIPE held back on the
// calling thread, so that the write fails with EPIPE instead of ending the
// test program, and nothing of it is left behind afterwards.
#pragma once

#include <signal.h>
#include <time.h>

namespace testkit {

// SIGPIPE blocked on this thread for the life of the guard; one raised in
// the meantime is taken before the old mask is put back.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalBlocked() {
    Take();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

  // True when a write of this thread met a closed pipe since the last call.
  bool Take() {
    struct timespec now = {0, 0};
    return sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE;
  }

 private:
  sigset_t pipe_, old_;
};

}  // namespace testkit
