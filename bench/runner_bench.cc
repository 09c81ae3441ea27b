// The bounded runner under a flooding child: `yes` writing without end on
// one stream or both, cut off at the cap (1 MiB a stream as for herdr and
// git, 64 KiB as for secret-tool). For each case: the wall time of one run
// (median of the runs) and the peak resident memory of this process over
// the runs, as VmHWM of /proc/self/status, reset before each case. Last, for
// comparison, what a reader without a cap holds after one second of the
// same flood (the keyring lookup before it had one).
//
// Usage: runner_bench [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts the peak over again at the current resident size.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Case {
  const char* name;
  const char* script;
  size_t cap;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const Case cases[] = {
      {"flood on stdout, 1 MiB cap", "exec yes", 1 << 20},
      {"flood on both streams, 1 MiB cap", "yes & exec yes >&2", 1 << 20},
      {"flood on stdout, 64 KiB cap", "exec yes", 64 << 10},
  };
  std::printf("%-36s %12s %12s %12s\n", "case", "median ms", "peak KiB", "over start");
  for (const Case& c : cases) {
    ResetPeak();
    const long start_kib = StatusKiB("VmRSS");
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      base::RunRequest r;
      r.path = "/bin/sh";
      r.argv = {"sh", "-c", c.script};
      r.max_output = c.cap;
      r.deadline = Clock::now() + std::chrono::seconds(3);
      const auto t0 = Clock::now();
      base::RunOutcome o = base::RunProgram(r);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!o.out.exceeded() && !o.err.exceeded()) {
        std::fprintf(stderr, "%s: the cap did not hold\n", c.name);
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    const long peak = StatusKiB("VmHWM");
    std::printf("%-36s %12.1f %12ld %12ld\n", c.name, ms[ms.size() / 2], peak, peak - start_kib);
  }

  // The same flood read without a cap, for one second.
  ResetPeak();
  const long start_kib = StatusKiB("VmRSS");
  auto child = base::Spawn("/usr/bin/yes", {"yes"}, base::SpawnOptions{});
  if (!child) return 1;
  std::string held;
  char chunk[64 * 1024];
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    ssize_t n = read(child->out(), chunk, sizeof chunk);
    if (n <= 0) break;
    held.append(chunk, static_cast<size_t>(n));
  }
  const long peak = StatusKiB("VmHWM");
  std::printf("%-36s %12s %12ld %12ld  (%zu bytes held)\n", "no cap, 1 s of the flood", "-", peak,
              peak - start_kib, held.size());
  return 0;
}
