/*
 * Turns Herdr's JSON text into an Envelope or a Compatibility. Each parser builds a json::Value,
 * then walks it with tables that pair a member name with a function storing into the target; a
 * nested record gets a lambda that calls the next decoder down. The decoders write straight into
 * the caller's struct, so a failure can leave it partly filled, and the parsers hand it out only
 * after decoding has succeeded. A false at any depth ends as the one kUnparseable message, while
 * text that is not JSON keeps the message of json::Parse.
 */
#include "herdr/output.h"

#include "json/record.h"
#include "json/value.h"

namespace herdr {
namespace {

constexpr const char* kUnparseable = "cannot decode Herdr output";

bool DecodeSession(const json::Value& v, AgentSession& id) {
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
      {"agent_session", [&a](const json::Value& x) { return DecodeSession(x, a.Identity); }},
  };
  return json::DecodeRecord(v, fields);
}

bool DecodePane(const json::Value& v, PaneRecord& p) {
  const json::FieldInto fields[] = {
      {"pane_id", json::Into(&p.pane)},
      {"terminal_id", json::Into(&p.terminal)},
  };
  return json::DecodeRecord(v, fields);
}

bool DecodeProcess(const json::Value& v, ForegroundProcess& p) {
  const json::FieldInto fields[] = {
      {"name", json::Into(&p.name)},
      {"argv", json::ListInto(&p.argv, json::DecodeString)},
  };
  return json::DecodeRecord(v, fields);
}

bool DecodeProcessInfo(const json::Value& v, ProcessInfo& p) {
  const json::FieldInto fields[] = {
      {"pane_id", json::Into(&p.pane)},
      {"foreground_processes", json::ListInto(&p.foreground, DecodeProcess)},
  };
  return json::DecodeRecord(v, fields);
}

// result.agents: null makes it none again, a list makes it that list.
bool DecodeAgents(const json::Value& v, std::optional<std::vector<RawAgent>>& agents) {
  // Null is handled here because it must undo an earlier list, where plain fields keep their value
  // under null: after "agents":[...],"agents":null the result is none.
  if (v.is_null()) {
    agents.reset();
    return true;
  }
  // The vector must exist before it is dereferenced. An empty JSON list thus gives an engaged,
  // empty vector, distinct from none.
  if (!agents) agents.emplace();
  return json::DecodeList(v, *agents, DecodeAgent);
}

bool DecodeResult(const json::Value& v, Want want, Envelope& env) {
  // Slot 0 reads the type for every `want`; slot 1 is filled only when a member is wanted, and
  // `count` (1 or 2) keeps an unused slot out of the span.
  json::FieldInto fields[2] = {{"type", json::Into(&env.type)}};
  size_t count = 1;
  // A member left out of the table counts as unknown, so its type is not checked: {"agents":{}}
  // fails for Want::Agents but parses for Want::Agent.
  switch (want) {
    case Want::None:
      break;
    case Want::Agents:
      fields[count++] = {"agents", [&env](const json::Value& x) { return DecodeAgents(x, env.agents); }};
      break;
    case Want::Agent:
      fields[count++] = {"agent", [&env](const json::Value& x) { return DecodeAgent(x, env.agent); }};
      break;
    case Want::Pane:
      fields[count++] = {"pane", [&env](const json::Value& x) { return DecodePane(x, env.pane); }};
      break;
    case Want::ProcessInfo:
      fields[count++] = {"process_info",
                         [&env](const json::Value& x) { return DecodeProcessInfo(x, env.process); }};
      break;
  }
  return json::DecodeRecord(v, std::span(fields, count));
}

// `error`: null means none; any object, even an empty one, is an error.
bool DecodeError(const json::Value& v, Envelope& env) {
  if (v.is_null()) {
    env.has_error = false;
    env.error_code.clear();
    return true;
  }
  if (!v.is_object()) return false;
  // Set before `code` is read, so an object without a code still counts as an error.
  env.has_error = true;
  const json::FieldInto fields[] = {{"code", json::Into(&env.error_code)}};
  return json::DecodeRecord(v, fields);
}

}  // namespace

base::Result<Envelope> ParseEnvelope(std::string_view output, Want want) {
  auto v = json::Parse(output, json::Numbers::Literal);
  if (!v) return base::Fail(v.error());
  Envelope env;
  const json::FieldInto fields[] = {
      {"result", [&](const json::Value& x) { return DecodeResult(x, want, env); }},
      {"error", [&](const json::Value& x) { return DecodeError(x, env); }},
  };
  // A top-level null passes too and gives the default Envelope.
  if (!json::DecodeRecord(*v, fields)) return base::Fail(kUnparseable);
  return env;
}

base::Result<Compatibility> ParseCompatibility(std::string_view output) {
  auto v = json::Parse(output, json::Numbers::Literal);
  if (!v) return base::Fail(v.error());
  Compatibility c;
  // `top` reaches both tables by reference, so they must stay alive until its DecodeRecord call
  // returns. Absent members keep their defaults: {} gives running false and protocol 0, which a
  // caller cannot tell from a server that reported those values.
  const json::FieldInto client[] = {
      {"session", json::Into(&c.client_session)},
      {"protocol", json::Into(&c.client_protocol)},
  };
  const json::FieldInto server[] = {
      {"running", json::Into(&c.running)},
      {"compatible", json::Into(&c.compatible)},
      {"endpoint_compatible", json::Into(&c.endpoint_compatible)},
      {"session", json::Into(&c.server_session)},
      {"protocol", json::Into(&c.server_protocol)},
  };
  const json::FieldInto top[] = {
      {"client", [&](const json::Value& x) { return json::DecodeRecord(x, client); }},
      {"server", [&](const json::Value& x) { return json::DecodeRecord(x, server); }},
  };
  if (!json::DecodeRecord(*v, top)) return base::Fail(kUnparseable);
  return c;
}

}  // namespace herdr
