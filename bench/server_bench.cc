// Measures the MCP server the way a client meets it, next to a bare loop
// that reads a line and writes a fixed line, in the same run:
//   start-up     spawn to the answer of "initialize" (median of many)
//   round trip   one "ping" at a time, answer awaited (mean)
//   throughput   "tools/call" of tovrik_ping written back to back while the
//                answers are read on another thread (calls per second)
//   peak RSS     of the child over the whole session: VmHWM of
//                /proc/PID/status just before its input is closed. (wait4's
//                ru_maxrss would also count the driver's own memory, which a
//                child started by posix_spawn shares until it execs.)
//
// Usage: server_bench SERVER_BIN BARE_LOOP_BIN [pipelined calls]
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

class Child {
 public:
  Child(const std::string& bin, bool serve) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv = {const_cast<char*>(bin.c_str())};
    static char kServe[] = "serve";
    if (serve) argv.push_back(kServe);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) Die("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  void Send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(to_, s.data() + done, s.size() - done);
      if (n <= 0) Die("write");
      done += static_cast<size_t>(n);
    }
  }

  // Reads until `lines` line feeds have arrived.
  void Await(long lines) {
    while (lines > 0) {
      ssize_t n = read(from_, buf_, sizeof buf_);
      if (n <= 0) Die("read");
      for (ssize_t i = 0; i < n; ++i) lines -= buf_[i] == '\n';
    }
  }

  // The child's peak resident set so far, in KiB.
  long PeakRssKib() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(f);
    return kib;
  }

  // Closes the child's input and returns its resource use.
  struct rusage Finish() {
    close(to_);
    char sink[4096];
    while (read(from_, sink, sizeof sink) > 0) {
    }
    close(from_);
    int status;
    struct rusage ru;
    if (wait4(pid_, &status, 0, &ru) != pid_) Die("wait4");
    return ru;
  }

 private:
  [[noreturn]] static void Die(const char* what) {
    perror(what);
    std::exit(1);
  }
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  char buf_[1 << 16];
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";

std::string Call(long i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"name":"bench"}}})"
         "\n";
}

double CpuMicros(const struct rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

struct Figures {
  double startup_us;
  double startup_cpu_us;  // the child's own CPU time: steady on a busy machine
  double round_trip_us;
  double calls_per_s;
  long peak_rss_kib;
};

Figures Measure(const std::string& bin, bool serve, long calls) {
  Figures f{};
  constexpr int kStarts = 40;
  std::vector<double> starts, cpu;
  long rss = 0;
  for (int i = 0; i < kStarts; ++i) {
    auto t0 = Clock::now();
    Child c(bin, serve);
    c.Send(kInitialize);
    c.Await(1);
    starts.push_back(Micros(Clock::now() - t0));
    rss = std::max(rss, c.PeakRssKib());
    struct rusage ru = c.Finish();
    cpu.push_back(CpuMicros(ru));
  }
  std::sort(starts.begin(), starts.end());
  std::sort(cpu.begin(), cpu.end());
  f.startup_us = starts[starts.size() / 2];
  f.startup_cpu_us = cpu[cpu.size() / 2];

  Child c(bin, serve);
  c.Send(kInitialize);
  c.Await(1);
  constexpr int kPings = 20000;
  for (int i = 0; i < 1000; ++i) {  // warm up
    c.Send(kPing);
    c.Await(1);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    c.Send(kPing);
    c.Await(1);
  }
  f.round_trip_us = Micros(Clock::now() - t0) / kPings;

  std::string batch;
  for (long i = 0; i < calls; ++i) batch += Call(i);
  t0 = Clock::now();
  std::thread writer([&] { c.Send(batch); });
  c.Await(calls);
  auto elapsed = Clock::now() - t0;
  writer.join();
  f.calls_per_s = calls / (Micros(elapsed) / 1e6);
  f.peak_rss_kib = std::max(rss, c.PeakRssKib());
  c.Finish();
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-12s start-up %6.0f us (cpu %5.0f us)   round trip %6.1f us   %9.0f calls/s   peak RSS %6.1f MiB\n",
              name, f.startup_us, f.startup_cpu_us, f.round_trip_us, f.calls_per_s, f.peak_rss_kib / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SERVER_BIN BARE_LOOP_BIN [pipelined calls [IOSTREAM_LOOP_BIN]]\n",
                 argv[0]);
    return 2;
  }
  long calls = argc > 3 ? std::atol(argv[3]) : 200000;
  Figures bare = Measure(argv[2], false, calls);
  Figures server = Measure(argv[1], true, calls);
  Print("bare loop", bare);
  Print("tovrik-mcp", server);
  std::printf("start-up ratio %.2fx wall, %.2fx cpu (target at most 2x); round trip target < 25 us; "
              "target >= 100000 calls/s; peak RSS target < 10 MiB\n",
              server.startup_us / bare.startup_us, server.startup_cpu_us / bare.startup_cpu_us);
  if (argc > 4) {
    Figures everyday = Measure(argv[4], false, calls);
    Print("iostream", everyday);
    std::printf("start-up ratio to the iostream loop %.2fx wall, %.2fx cpu\n",
                server.startup_us / everyday.startup_us, server.startup_cpu_us / everyday.startup_cpu_us);
  }
  return 0;
}
