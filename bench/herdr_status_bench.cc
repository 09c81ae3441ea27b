// Wall time of one agent status of 128 agents spread over 16 working
// directories (half of them git repositories), with the fake herdr of the
// tests on PATH and the real git. Each status runs 2 herdr and 16 git
// processes; the figure is dominated by their start-up.
//
// Usage: herdr_status_bench [runs] [path of the fake herdr]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "herdr/client.h"
#include "herdr/status.h"

#ifndef TOVRIK_SOURCE_DIR
#define TOVRIK_SOURCE_DIR "."
#endif

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number; raising it to 1 keeps ms from being empty when the
  // figures are taken below.
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const std::string fake = argc > 2 ? argv[2] : TOVRIK_SOURCE_DIR "/tests/fakes/herdr";

  // mkdtemp writes the chosen name over the Xs, so this must be a writable array.
  char tmpl[] = "/tmp/herdr_bench_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/bin");
  // The link target is made absolute because a relative one would be resolved from root/bin, not
  // from the working directory.
  fs::create_symlink(fs::absolute(fake), root + "/bin/herdr");

  std::vector<std::string> dirs;
  for (int i = 0; i < 16; ++i) {
    std::string d = root + "/proj" + std::to_string(i);
    fs::create_directories(d);
    if (i % 2 == 0 && std::system(("git init -q " + d).c_str()) != 0) return 1;
    dirs.push_back(d);
  }
  std::string agents;
  for (int i = 0; i < 128; ++i) {
    // Eight panes to each w number: agent 13 gets w1:p5, and the last, agent 127, gets w15:p7.
    std::string pane = "w" + std::to_string(i / 8) + ":p" + std::to_string(i % 8);
    if (i > 0) agents += ',';
    agents += "{\"agent\":\"claude\",\"name\":\"a" + std::to_string(i) +
              "\",\"agent_status\":\"idle\",\"cwd\":\"" + dirs[i % 16] + "\",\"pane_id\":\"" + pane +
              "\",\"terminal_id\":\"t" + std::to_string(i) +
              "\",\"agent_session\":{\"kind\":\"claude\",\"source\":\"hook\",\"value\":\"s" +
              std::to_string(i) + "\"}}";
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any status runs.
  std::ofstream(root + "/scenario.json")
      << "{\"responses\":{\"status --json\":{\"stdout\":{\"client\":{\"session\":\"bench\","
         "\"protocol\":1},\"server\":{\"running\":true,\"compatible\":true,"
         "\"endpoint_compatible\":true,\"session\":\"bench\",\"protocol\":1}}},"
         "\"agent list\":{\"stdout\":{\"result\":{\"type\":\"agent_list\",\"agents\":["
      << agents << "]}}}}}";

  const char* path = getenv("PATH");
  // Putting root/bin first makes the fake win over an installed herdr, while the rest of PATH
  // still leads to git.
  setenv("PATH", (root + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  setenv("HERDR_ENV", "1", 1);
  setenv("HERDR_SESSION", "bench", 1);
  // No agent in the scenario has this pane, as theirs stop at w15.
  setenv("HERDR_PANE_ID", "w99:p1", 1);
  setenv("HERDR_FAKE_SCENARIO", (root + "/scenario.json").c_str(), 1);
  unsetenv("HERDR_FAKE_LOG");

  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    auto client = herdr::NewFromEnvironment();
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().message().c_str());
      return 1;
    }
    // Taken after the client is built, so that work is not timed; the 30 s deadline counts from
    // the same instant.
    auto start = std::chrono::steady_clock::now();
    auto status = herdr::Status(*client, start + std::chrono::seconds(30), "");
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    if (!status || status->agents.size() != 128) {
      std::fprintf(stderr, "status failed: %s\n", status ? "wrong count" : status.error().message().c_str());
      return 1;
    }
    ms.push_back(took.count());
  }
  // Removes the bin/herdr link itself, not the fake it points to.
  fs::remove_all(root);
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  // After the sort the ends are the minimum and maximum. With an even number of runs the median is
  // the upper middle one: index 5 of 10.
  std::printf("herdr status, 128 agents over 16 dirs, %d runs: min %.1f ms, median %.1f ms, "
              "mean %.1f ms, max %.1f ms\n",
              runs, ms.front(), ms[ms.size() / 2], sum / ms.size(), ms.back());
  return 0;
}
