#include "app/prompt.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"

namespace app {
namespace {

// Every signal whose default action ends the process and that a handler
// can catch: those a user sends (Ctrl-C, Ctrl-\, a closed terminal, kill),
// and all the others that kill(1) or a parent may send just as well
// (SIGUSR1, SIGALRM, SIGPIPE, SIGXCPU, the real-time signals, ...). A signal
// that only stops the process leaves it to the shell to put the terminal
// back, as it does for every stopped job.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV,   SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF,   SIGIO,   SIGPWR,  SIGSYS,
};

std::vector<int> EndingSignals() {
  std::vector<int> out(std::begin(kEndingSignals), std::end(kEndingSignals));
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) out.push_back(sig);
  return out;
}

// Terminal state to put back from a signal handler, and the action each
// signal had before ours; only async-signal-safe calls touch them there.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;
struct sigaction g_previous[NSIG];

// Puts the terminal back, then the signal's previous action (the default,
// unless a sanitizer's runtime had one), and sends the signal again: it is
// delivered once the handler returns and ends the process as it would have
// without the prompt, by the same signal.
void RestoreAndReraise(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  sigaction(sig, &g_previous[sig], nullptr);
  raise(sig);
}

// Turns terminal echo off on standard input for its lifetime, when standard
// input is a terminal; otherwise does nothing. The line feed the user types
// is still echoed (ECHONL), so later output starts on a line of its own.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct sigaction act = {};
    act.sa_handler = RestoreAndReraise;
    // No other signal's handler may run halfway through this one's.
    sigfillset(&act.sa_mask);
    for (int sig : EndingSignals()) {
      if (sigaction(sig, nullptr, &g_previous[sig]) != 0) continue;
      if (g_previous[sig].sa_handler == SIG_IGN) continue;  // keep what our parent asked for
      if (sigaction(sig, &act, nullptr) == 0) installed_.push_back(sig);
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
    for (int sig : installed_) sigaction(sig, &g_previous[sig], nullptr);
  }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  std::vector<int> installed_;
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
