#include "app/prompt.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"

namespace app {
namespace {

// The signals that end the process by default and that a user at a terminal
// can send while the prompt waits (Ctrl-C, Ctrl-\, a closed terminal, kill).
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Terminal state to put back from a signal handler; only async-signal-safe
// calls touch it there.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;

void RestoreAndReraise(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // delivered, with its default action, once we return
}

// Turns terminal echo off on standard input for its lifetime, when standard
// input is a terminal; otherwise does nothing. The line feed the user types
// is still echoed (ECHONL), so later output starts on a line of its own.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction old = {};
      sigaction(kEndingSignals[i], nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;  // keep what our parent asked for
      struct sigaction act = {};
      act.sa_handler = RestoreAndReraise;
      sigemptyset(&act.sa_mask);
      for (int s : kEndingSignals) sigaddset(&act.sa_mask, s);
      sigaction(kEndingSignals[i], &act, &old_actions_[i]);
      installed_[i] = true;
    }
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_echo_off = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) g_echo_off = 0;
    active_ = true;
  }

  ~EchoOff() {
    if (!active_) return;
    if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) sigaction(kEndingSignals[i], &old_actions_[i], nullptr);
    }
  }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  bool installed_[std::size(kEndingSignals)] = {};
  struct sigaction old_actions_[std::size(kEndingSignals)] = {};
};

}  // namespace

base::Result<std::string> ReadLine(int fd) {
  std::string line;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      std::string_view got(buf, static_cast<size_t>(n));
      size_t lf = got.find('\n');
      if (lf != std::string_view::npos) {
        line.append(got.substr(0, lf + 1));
        return line;
      }
      line.append(got);
      continue;
    }
    if (n == 0) return base::Fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor inherited from our parent: wait for input.
      struct pollfd pfd = {fd, POLLIN, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    return base::Fail("read /dev/stdin: " + base::ErrnoText(errno));
  }
}

std::string Prompt(const std::string& text) {
  base::WriteAll(STDERR_FILENO, text);
  base::Result<std::string> line;
  {
    EchoOff echo_off;
    line = ReadLine(STDIN_FILENO);
  }
  if (!line) base::Fatal(line.error().message());
  return std::string(base::TrimSpace(*line));
}

}  // namespace app
