// Times the bridge policy on what an endpoint may send: one message of about
// 1 MiB (the most the bridge reads) in every shape that is costly for a JSON
// reader, and the everyday messages of a session. Target: every 1 MiB message
// through filterInbound under 20 ms; everyday messages at 200 MB/s or more.
//
//   policy_bench [WORD]
//       time per message through filterInbound (best and median of many
//       runs, in thread CPU time) and MB/s, beside json::Parse alone
//   policy_bench --memory [WORD]
//       per shape, in a fresh child process: the peak memory of one message
//       as the inbound pump handles it with --debug --audit (filterInbound,
//       the debug line's redaction, the audit line), and the time of that
//       first, cold filterInbound (fresh memory costs page faults, which are
//       dear on some virtual machines)
// WORD, when given, keeps only the shapes whose name holds it.
//
// Peak memory is the growth of VmHWM over the resident size just before the
// message, the peak having been reset (clear_refs) at that point.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/audit.h"
#include "bridge/policy.h"
#include "json/value.h"
#include "redact/redact.h"
#include "rpc/records.h"

namespace {

constexpr size_t kBig = 1 << 20;

std::string Repeat(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// `[` + units + `]` of about `bytes` bytes in all.
std::string List(std::string_view unit, size_t bytes) {
  std::string body = Repeat(std::string(unit) + ",", bytes - 2);
  if (!body.empty()) body.pop_back();
  return "[" + body + "]";
}

std::string ToolCall(std::string_view arguments, std::string_view id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"tovrik_ping","arguments":)" +
         std::string(arguments) + "}}";
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string ManyArguments(size_t bytes, bool reversed) {
  std::string args = "{";
  std::vector<std::string> members;
  for (size_t i = 0; args.size() < bytes - 64; ++i) {
    std::string m = "\"key" + std::to_string(1000000 + i) + "\":\"v" + std::to_string(i) + "\"";
    args += m + ",";
    members.push_back(std::move(m));
  }
  if (reversed) std::reverse(members.begin(), members.end());
  args = "{";
  for (const std::string& m : members) args += m + ",";
  args.back() = '}';
  return args;
}

std::string EscapedText(size_t bytes) {
  // Quotes, backslashes, control escapes, \u escapes with a surrogate pair,
  // HTML characters and multi-byte UTF-8.
  return "\"" + Repeat(R"(a \"quoted\" \\path\n\t<b>&amp; \u00e9\ud83d\ude00 caf)" "\xc3\xa9 ",
                       bytes - 2) + "\"";
}

std::string PlainText(size_t bytes) {
  return "\"" + Repeat("Lorem ipsum dolor sit amet, consectetur adipiscing elit. ", bytes - 2) + "\"";
}

struct Shape {
  const char* name;
  std::string payload;
};

std::vector<Shape> BigShapes() {
  std::vector<Shape> s;
  s.push_back({"nested empty arrays [[],...]", List("[]", kBig)});
  s.push_back({"empty objects [{},...]", List("{}", kBig)});
  s.push_back({"small numbers [1,...]", List("7", kBig)});
  s.push_back({"arrays of one number [[0],...]", List("[0]", kBig)});
  s.push_back({"objects {\"\":0} in a list", List(R"({"":0})", kBig)});
  s.push_back({"short strings [\"a\",...]", List(R"("a")", kBig)});
  s.push_back({"long string with escapes (tools/call)", ToolCall("{\"text\":" + EscapedText(kBig - 100) + "}")});
  s.push_back({"long plain string (tools/call)", ToolCall("{\"text\":" + PlainText(kBig - 100) + "}")});
  s.push_back({"depth 10000, repeated", List(Nested(9999), kBig)});
  s.push_back({"tools/call with 45k arguments", ToolCall(ManyArguments(kBig - 100, false))});
  s.push_back({"tools/call with 45k arguments, reversed", ToolCall(ManyArguments(kBig - 100, true))});
  s.push_back({"tools/call with numbers as arguments",
               ToolCall("{\"n\":" + List("1.5", kBig - 100) + "}")});
  s.push_back({"id of 1 MiB of numbers",
               R"({"jsonrpc":"2.0","method":"ping","id":)" + List("0", kBig - 40) + "}"});
  s.push_back({"initialize with large params",
               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" +
                   List(R"({"a" : [1, 2.0, "<x>"] })", kBig - 100) + "}"});
  {
    std::string bad = List("[]", kBig);
    bad.back() = ',';
    s.push_back({"invalid: unclosed list at the end", bad});
  }
  {
    std::string bad = ToolCall("{\"text\":" + PlainText(kBig - 100) + "}");
    bad.pop_back();
    s.push_back({"invalid: tools/call cut short", bad});
  }
  s.push_back({"invalid: depth 10001", Nested(10001)});
  return s;
}

std::vector<Shape> EverydayShapes() {
  std::vector<Shape> s;
  s.push_back({"tools/call dev_agents_status",
               R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"dev_agents_status","arguments":{},"_meta":{"progressToken":17}}})"});
  s.push_back({"tools/call tovrik_ping", ToolCall(R"({"name":"XiaoZhi"})", "\"req-42\"")});
  s.push_back({"tools/call with a 2 KB message",
               ToolCall(R"({"agent_id":"a1b2c3d4e5f6","message":)" + PlainText(2000) + "}", "18")});
  s.push_back({"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"});
  s.push_back({"initialize",
               R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{"sampling":{},"roots":{"listChanged":true}},"clientInfo":{"name":"xiaozhi-mqtt-client","version":"1.0.0"}}})"});
  {
    std::string text;
    for (int i = 0; i < 12; ++i) {
      text += R"({\"id\":\"agent-)" + std::to_string(i) +
              R"(\",\"project\":\"tovrik-mcp\",\"state\":\"idle\",\"needs_attention\":false,\"observed_at\":\"2025-01-01T00:00:00Z\"},)";
    }
    s.push_back({"tool result (3 KB)",
                 R"({"jsonrpc":"2.0","id":17,"result":{"content":[{"type":"text","text":"{\"agents\":[)" +
                     text + R"(]}"}]}})"});
  }
  return s;
}

// Thread CPU time: the machines this runs on are often shared, and wall time
// then counts other processes' turns.
struct Clock {
  using time_point = std::chrono::nanoseconds;
  static time_point now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
};

struct Timing {
  double best_ms, median_ms;
};

Timing Time(const std::function<void()>& f, size_t bytes) {
  // Enough runs for at least ~0.3 s, at least 5, grouping tiny inputs.
  size_t group = std::max<size_t>(1, 64 * 1024 / std::max<size_t>(bytes, 1));
  std::vector<double> ms;
  auto until = Clock::now() + std::chrono::milliseconds(300);
  while (ms.size() < 5 || (Clock::now() < until && ms.size() < 2000)) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < group; ++i) f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() /
                 static_cast<double>(group));
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

double MBps(size_t bytes, double ms) { return static_cast<double>(bytes) / 1e6 / (ms / 1e3); }

volatile size_t sink;

void Report(const Shape& s) {
  bridge::BridgePolicy policy = bridge::newBridgePolicy(false, redact::Redactor::FromEnvironment());
  Timing in = Time([&] { sink = policy.filterInbound(s.payload).verdict.index(); }, s.payload.size());
  Timing parse = Time(
      [&] {
        auto v = json::Parse(s.payload, json::Numbers::Literal);
        sink = v.has_value();
      },
      s.payload.size());
  auto r = policy.filterInbound(s.payload);
  const auto* forward = std::get_if<bridge::Forward>(&r.verdict);
  std::string verdict =
      forward ? "forward " + std::to_string(forward->bytes.size()) + " B"
              : "refuse " + std::to_string(std::get<bridge::Answer>(r.verdict).response.error->code);
  std::printf("%-42s %8zu B  filterInbound %9.1f us (median %9.1f) %7.0f MB/s   parse %7.0f MB/s   %s\n",
              s.name, s.payload.size(), in.best_ms * 1e3, in.median_ms * 1e3,
              MBps(s.payload.size(), in.median_ms), MBps(s.payload.size(), parse.median_ms),
              verdict.c_str());
}

long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) kib = std::atol(line + n);
  }
  std::fclose(f);
  return kib;
}

void ResetPeak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    (void)!write(fd, "5", 1);
    close(fd);
  }
}

// What the inbound pump does with one message under --debug --audit; the
// time filterInbound took in `inbound_ms`.
void Pump(const bridge::BridgePolicy& policy, const std::string& payload, double& inbound_ms) {
  auto t0 = Clock::now();
  bridge::BridgePolicy::Inbound in = policy.filterInbound(payload);
  inbound_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const redact::Redactor& redactor = policy.redactor();
  sink = redactor.redactBridgePayload(payload).size();
  sink = bridge::BridgeAuditLine(redactor, "ws->mcp", in.message, in.verdict).size();
  if (const auto* answer = std::get_if<bridge::Answer>(&in.verdict)) {
    sink = redactor.redactBridgePayload(rpc::EncodeResponse(answer->response)).size();
  }
}

void Memory(const Shape& s) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    bridge::BridgePolicy policy = bridge::newBridgePolicy(false, redact::Redactor::FromEnvironment());
    long before = StatusKiB("VmRSS:");
    ResetPeak();
    double inbound_ms = 0;
    Pump(policy, s.payload, inbound_ms);
    long peak = StatusKiB("VmHWM:");
    std::printf("%-42s %8zu B  peak growth %7.1f MiB (%5.1f x the message)  cold filterInbound %7.3f ms\n",
                s.name, s.payload.size(), static_cast<double>(peak - before) / 1024,
                static_cast<double>(peak - before) * 1024 / static_cast<double>(s.payload.size()),
                inbound_ms);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  bool memory = arg < argc && std::strcmp(argv[arg], "--memory") == 0;
  if (memory) ++arg;
  std::string word = arg < argc ? argv[arg] : "";
  auto pick = [&](std::vector<Shape> shapes) {
    std::erase_if(shapes, [&](const Shape& s) { return std::string(s.name).find(word) == std::string::npos; });
    return shapes;
  };
  std::vector<Shape> big = pick(BigShapes());
  std::vector<Shape> everyday = pick(EverydayShapes());
  if (memory) {
    for (const Shape& s : big) Memory(s);
    return 0;
  }
  // Keep freed memory in the process, so that the runs measure the work and
  // not the first touch of fresh pages.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  std::printf("1 MiB messages (target: filterInbound under 20 ms = 20000 us)\n");
  for (const Shape& s : big) Report(s);
  std::printf("\n63 KB\n");
  for (const Shape& s : pick({{"nested empty arrays [[],...]", List("[]", 63 * 1024)}})) Report(s);
  std::printf("\neveryday messages (target: 200 MB/s)\n");
  for (const Shape& s : everyday) Report(s);
  return 0;
}
