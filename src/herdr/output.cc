#include "herdr/output.h"

#include "json/record.h"
#include "json/value.h"

namespace herdr {
namespace {

constexpr const char* kUnparseable = "cannot decode Herdr output";

bool DecodeIdentity(const json::Value& v, Identity& id) {
  const json::FieldInto fields[] = {
      {"kind", json::Into(&id.Kind)},
      {"source", json::Into(&id.Source)},
      {"value", json::Into(&id.Value)},
  };
  return json::DecodeRecord(v, fields);
}

bool DecodeAgent(const json::Value& v, RawAgent& a) {
  const json::FieldInto fields[] = {
      {"agent", json::Into(&a.Kind)},
      {"name", json::Into(&a.Name)},
      {"agent_name", json::Into(&a.AgentName)},
      {"agent_status", json::Into(&a.State)},
      {"cwd", json::Into(&a.CWD)},
      {"pane_id", json::Into(&a.Pane)},
      {"terminal_id", json::Into(&a.Terminal)},
      {"interactive_ready", json::Into(&a.Ready)},
      {"launch_pending", json::Into(&a.Launching)},
      {"agent_session", [&a](const json::Value& x) { return DecodeIdentity(x, a.identity); }},
  };
  return json::DecodeRecord(v, fields);
}

bool DecodePane(const json::Value& v, PaneRecord& p) {
  const json::FieldInto fields[] = {
      {"pane_id", json::Into(&p.Pane)},
      {"terminal_id", json::Into(&p.Terminal)},
  };
  return json::DecodeRecord(v, fields);
}

bool DecodeProcess(const json::Value& v, ForegroundProcess& p) {
  const json::FieldInto fields[] = {
      {"name", json::Into(&p.Name)},
      {"argv", json::ListInto(&p.Argv, json::DecodeString)},
  };
  return json::DecodeRecord(v, fields);
}

bool DecodeProcessInfo(const json::Value& v, ProcessInfo& p) {
  const json::FieldInto fields[] = {
      {"pane_id", json::Into(&p.Pane)},
      {"foreground_processes", json::ListInto(&p.Foreground, DecodeProcess)},
  };
  return json::DecodeRecord(v, fields);
}

// result.agents: null makes it none again, a list makes it that list.
bool DecodeAgents(const json::Value& v, std::optional<std::vector<RawAgent>>& agents) {
  if (v.is_null()) {
    agents.reset();
    return true;
  }
  if (!agents) agents.emplace();
  return json::DecodeList(v, *agents, DecodeAgent);
}

bool DecodeResult(const json::Value& v, Want want, Envelope& env) {
  json::FieldInto fields[2] = {{"type", json::Into(&env.Type)}};
  size_t count = 1;
  switch (want) {
    case Want::None:
      break;
    case Want::Agents:
      fields[count++] = {"agents", [&env](const json::Value& x) { return DecodeAgents(x, env.Agents); }};
      break;
    case Want::Agent:
      fields[count++] = {"agent", [&env](const json::Value& x) { return DecodeAgent(x, env.Agent); }};
      break;
    case Want::Pane:
      fields[count++] = {"pane", [&env](const json::Value& x) { return DecodePane(x, env.Pane); }};
      break;
    case Want::ProcessInfo:
      fields[count++] = {"process_info",
                         [&env](const json::Value& x) { return DecodeProcessInfo(x, env.Process); }};
      break;
  }
  return json::DecodeRecord(v, std::span(fields, count));
}

// `error`: null means none; any object, even an empty one, is an error.
bool DecodeError(const json::Value& v, Envelope& env) {
  if (v.is_null()) {
    env.HasError = false;
    env.ErrorCode.clear();
    return true;
  }
  if (!v.is_object()) return false;
  env.HasError = true;
  const json::FieldInto fields[] = {{"code", json::Into(&env.ErrorCode)}};
  return json::DecodeRecord(v, fields);
}

}  // namespace

base::Result<Envelope> parseEnvelope(std::string_view output, Want want) {
  auto v = json::Parse(output, json::Numbers::Literal);
  if (!v) return base::Fail(v.error());
  Envelope env;
  const json::FieldInto fields[] = {
      {"result", [&](const json::Value& x) { return DecodeResult(x, want, env); }},
      {"error", [&](const json::Value& x) { return DecodeError(x, env); }},
  };
  if (!json::DecodeRecord(*v, fields)) return base::Fail(kUnparseable);
  return env;
}

base::Result<Compatibility> parseCompatibility(std::string_view output) {
  auto v = json::Parse(output, json::Numbers::Literal);
  if (!v) return base::Fail(v.error());
  Compatibility c;
  const json::FieldInto client[] = {
      {"session", json::Into(&c.ClientSession)},
      {"protocol", json::Into(&c.ClientProtocol)},
  };
  const json::FieldInto server[] = {
      {"running", json::Into(&c.Running)},
      {"compatible", json::Into(&c.Compatible)},
      {"endpoint_compatible", json::Into(&c.EndpointCompatible)},
      {"session", json::Into(&c.ServerSession)},
      {"protocol", json::Into(&c.ServerProtocol)},
  };
  const json::FieldInto top[] = {
      {"client", [&](const json::Value& x) { return json::DecodeRecord(x, client); }},
      {"server", [&](const json::Value& x) { return json::DecodeRecord(x, server); }},
  };
  if (!json::DecodeRecord(*v, top)) return base::Fail(kUnparseable);
  return c;
}

}  // namespace herdr
