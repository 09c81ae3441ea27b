// Any bytes as Herdr's output for every command form: parsing never crashes,
// and the agent status built from a parsed list always encodes to valid JSON
// with well-formed IDs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "herdr/client.h"
#include "herdr/output.h"
#include "herdr/status.h"
#include "json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output(reinterpret_cast<const char*>(data), size);
  for (herdr::Want want : {herdr::Want::None, herdr::Want::Agents, herdr::Want::Agent,
                           herdr::Want::Pane, herdr::Want::ProcessInfo}) {
    (void)herdr::ParseEnvelope(output, want);
  }
  (void)herdr::ParseCompatibility(output);

  // A client whose herdr prints a compatible status, then this output as the
  // agent list.
  const std::string status =
      R"({"client":{"session":"s","protocol":1},"server":{"running":true,"compatible":true,)"
      R"("endpoint_compatible":true,"session":"s","protocol":1}})";
  herdr::Client client(
      "s", "w1:p1",
      [&](herdr::Deadline, const std::vector<std::string>& args) {
        herdr::RunResult r;
        r.output = args.size() > 2 && args[2] == "status" ? status : output;
        return r;
      },
      [](herdr::Deadline, const std::string& cwd) { return cwd.size() > 3 ? cwd.substr(1) : std::string(); });
  auto st = herdr::Status(client, client.After(std::chrono::seconds(10)), "");
  if (st) {
    auto enc = herdr::EncodeStatus(*st);
    if (enc && !json::Valid(*enc)) abort();
    for (const herdr::Agent& a : st->agents) {
      if (!a.id.empty() && (a.id.size() != 30 || a.id.compare(0, 6, "agent-") != 0)) abort();
      if (!json::Valid(herdr::EncodeAgent(a))) abort();
      if (!a.id.empty() && !herdr::matches(a, a.id)) abort();
    }
  }
  return 0;
}
