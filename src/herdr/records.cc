/*
 * Turns Herdr's JSON replies into plain structs and writes agents, statuses and receipts back out
 * as JSON. Parsing has two stages: json::Parse builds a value tree, then tables of Field entries,
 * which pair a key with a closure over the address of its destination, are walked by decodeRecord,
 * with nested records going through it again. A type fault travels up as a false return and
 * becomes one fixed message at the entry points, while a syntax error keeps the parser's own text.
 * The encoders name their keys by hand, so the order of the calls is the order in the output.
 */
#include "herdr/records.h"

#include <charconv>
#include <ctime>
#include <functional>
#include <span>

#include "json/record.h"
#include "json/value.h"

namespace herdr {
namespace {

// A record field: its JSON name and how a member value is stored in it.
// Decoders return false on a value of the wrong JSON type.
struct Field {
  std::string_view name;
  std::function<bool(const json::Value&)> decode;
};

// Stores the members of `v` into `fields` as Go record decoding does: null
// leaves the record alone; each member goes to the field of exactly its name,
// or failing that to the first whose name equals it under case folding;
// members are applied in order, so the last duplicate wins.
bool decodeRecord(const json::Value& v, std::span<const Field> fields) {
  // Null is accepted before the object check, which is why a whole reply of null parses and yields
  // an envelope with its defaults.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  bool ok = true;
  for (const json::Entry& e : v.as_object().entries()) {
    const Field* hit = nullptr;
    for (const Field& f : fields) {
      if (e.key == f.name) {
        hit = &f;
        break;
      }
    }
    // The folded search waits until the exact one has seen the whole table; in a single loop an
    // earlier field that matches by folding would hide a later exact one.
    if (hit == nullptr) {
      for (const Field& f : fields) {
        if (json::KeyMatches(e.key, f.name)) {
          hit = &f;
          break;
        }
      }
    }
    // Go keeps decoding after a type fault and reports it at the end; the
    // outcome is the same failure.
    if (hit != nullptr && !hit->decode(e.value)) ok = false;
  }
  return ok;
}

// The closure keeps a bare pointer, so the destination must outlive the table that holds it. The
// tables here are locals of the function that decodes into that destination.
auto stringInto(std::string* out) {
  return [out](const json::Value& v) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    *out = v.as_string();
    return true;
  };
}

auto boolInto(bool* out) {
  return [out](const json::Value& v) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return false;
    *out = v.as_bool();
    return true;
  };
}

// Unlike boolInto, a null here clears the destination, so with duplicate members a later null
// undoes an earlier true or false.
auto optionalBoolInto(std::optional<bool>* out) {
  return [out](const json::Value& v) {
    if (v.is_null()) {
      out->reset();
      return true;
    }
    if (!v.is_bool()) return false;
    *out = v.as_bool();
    return true;
  };
}

// An integer field takes only an integer literal that fits 64 bits.
auto intInto(int64_t* out) {
  return [out](const json::Value& v) {
    if (v.is_null()) return true;
    if (!v.is_number()) return false;
    const std::string& text = v.literal_text();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so 1.0 and 1e3 yield a leading 1 and
    // are refused by the end check, while 9223372036854775808 is refused through ec as out of
    // range.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    *out = n;
    return true;
  };
}

// A list field: null empties it, as Go sets a nil slice.
template <class T, class Decode>
auto listInto(std::vector<T>* out, Decode decode_element) {
  return [out, decode_element](const json::Value& v) {
    if (v.is_null()) {
      out->clear();
      return true;
    }
    if (!v.is_array()) return false;
    // Elements gather in a fresh vector that then replaces the old one, so a duplicate list member
    // supersedes the earlier list instead of extending it.
    std::vector<T> items;
    items.reserve(v.as_array().size());
    bool ok = true;
    for (const json::Value& item : v.as_array()) {
      // The slot is added before decoding, so a null item still counts: [null] in argv gives one
      // empty string.
      items.emplace_back();
      if (!decode_element(item, &items.back())) ok = false;
    }
    *out = std::move(items);
    return ok;
  };
}

bool decodeIdentity(const json::Value& v, Identity* id) {
  const Field fields[] = {
      {"kind", stringInto(&id->Kind)},
      {"source", stringInto(&id->Source)},
      {"value", stringInto(&id->Value)},
  };
  return decodeRecord(v, fields);
}

// A repeated agent_session is decoded into the same Identity, so members that the later one lacks
// keep the earlier values.
bool decodeAgent(const json::Value& v, rawAgent* a) {
  const Field fields[] = {
      {"agent", stringInto(&a->Kind)},
      {"name", stringInto(&a->Name)},
      {"agent_name", stringInto(&a->AgentName)},
      {"agent_status", stringInto(&a->State)},
      {"cwd", stringInto(&a->CWD)},
      {"pane_id", stringInto(&a->Pane)},
      {"terminal_id", stringInto(&a->Terminal)},
      {"interactive_ready", optionalBoolInto(&a->Ready)},
      {"launch_pending", boolInto(&a->Launching)},
      {"agent_session", [a](const json::Value& x) { return decodeIdentity(x, &a->identity); }},
  };
  return decodeRecord(v, fields);
}

bool decodePane(const json::Value& v, paneRecord* p) {
  const Field fields[] = {
      {"pane_id", stringInto(&p->Pane)},
      {"terminal_id", stringInto(&p->Terminal)},
  };
  return decodeRecord(v, fields);
}

bool decodeProcess(const json::Value& v, foregroundProcess* p) {
  const Field fields[] = {
      {"name", stringInto(&p->Name)},
      {"argv", listInto(&p->Argv,
                        [](const json::Value& x, std::string* s) { return stringInto(s)(x); })},
  };
  return decodeRecord(v, fields);
}

bool decodeProcessInfo(const json::Value& v, processInfo* p) {
  const Field fields[] = {
      {"pane_id", stringInto(&p->Pane)},
      {"foreground_processes", listInto(&p->Foreground, decodeProcess)},
  };
  return decodeRecord(v, fields);
}

// The table starts with type and gains at most one more member, chosen by want. A member outside
// the table is skipped without a type check, so agents holding an object fails under Want::Agents
// but parses under Want::Agent.
bool decodeResult(const json::Value& v, Want want, envelope* env) {
  std::vector<Field> fields = {{"type", stringInto(&env->Type)}};
  switch (want) {
    case Want::None:
      break;
    case Want::Agents:
      fields.push_back({"agents", [env](const json::Value& x) {
                          if (x.is_null()) {
                            env->Agents.reset();
                            return true;
                          }
                          // listInto needs a vector to fill, so the optional is engaged first. An
                          // empty array therefore gives an engaged, empty list, which callers can
                          // tell from null.
                          if (!env->Agents) env->Agents.emplace();
                          return listInto(&*env->Agents, decodeAgent)(x);
                        }});
      break;
    case Want::Agent:
      fields.push_back({"agent", [env](const json::Value& x) { return decodeAgent(x, &env->Agent); }});
      break;
    case Want::Pane:
      fields.push_back({"pane", [env](const json::Value& x) { return decodePane(x, &env->Pane); }});
      break;
    case Want::ProcessInfo:
      fields.push_back({"process_info", [env](const json::Value& x) {
                          return decodeProcessInfo(x, &env->ProcessInfo);
                        }});
      break;
  }
  return decodeRecord(v, fields);
}

bool decodeError(const json::Value& v, envelope* env) {
  // Null also withdraws an error that an earlier duplicate member recorded.
  if (v.is_null()) {
    env->HasError = false;
    env->ErrorCode.clear();
    return true;
  }
  if (!v.is_object()) return false;
  // The flag is set before the members are looked at, so {"error":{}} counts as an error although
  // it brings no code.
  env->HasError = true;
  const Field fields[] = {{"code", stringInto(&env->ErrorCode)}};
  return decodeRecord(v, fields);
}

// Numbers are asked for as literals because intInto judges the form and range of an integer from
// its text.
base::Result<json::Value> parseOutput(std::string_view output) {
  return json::Parse(output, json::Numbers::Literal);
}

constexpr const char* kUnparseable = "cannot decode Herdr output";

}  // namespace

// Success says that the shape was right, not that Herdr did the work: a reply carrying an error
// object still returns an envelope, with HasError set.
base::Result<envelope> parseEnvelope(std::string_view output, Want want) {
  auto v = parseOutput(output);
  if (!v) return base::Fail(v.error());
  envelope env;
  const Field fields[] = {
      {"result", [&](const json::Value& x) { return decodeResult(x, want, &env); }},
      {"error", [&](const json::Value& x) { return decodeError(x, &env); }},
  };
  if (!decodeRecord(*v, fields)) return base::Fail(kUnparseable);
  return env;
}

// Absent members keep the struct's defaults, so an empty object reads as a server that is neither
// running nor compatible.
base::Result<compatibility> parseCompatibility(std::string_view output) {
  auto v = parseOutput(output);
  if (!v) return base::Fail(v.error());
  compatibility c;
  const Field client[] = {
      {"session", stringInto(&c.ClientSession)},
      {"protocol", intInto(&c.ClientProtocol)},
  };
  const Field server[] = {
      {"running", boolInto(&c.Running)},
      {"compatible", boolInto(&c.Compatible)},
      {"endpoint_compatible", boolInto(&c.EndpointCompatible)},
      {"session", stringInto(&c.ServerSession)},
      {"protocol", intInto(&c.ServerProtocol)},
  };
  // These closures hold the client and server tables by reference, so both must stay in scope
  // until decodeRecord returns.
  const Field top[] = {
      {"client", [&](const json::Value& x) { return decodeRecord(x, client); }},
      {"server", [&](const json::Value& x) { return decodeRecord(x, server); }},
  };
  if (!decodeRecord(*v, top)) return base::Fail(kUnparseable);
  return c;
}

Timestamp Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

// Traced for 1765807200: 20437 days and 50400 seconds, so 14:00:00. Then z is 739905, era 5, doe
// 9420, yoe 25, doy 289, mp 9, which gives day 15, month 12 and year 2025.
base::Result<std::string> FormatRFC3339(Timestamp t) {
  // Days since the epoch to a civil date (proleptic Gregorian calendar).
  int64_t days = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  // Division truncates toward zero, so -1 second gives day 0 with remainder -1. Borrowing a day
  // turns that into day -1 at 86399 seconds, 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Days are recounted from 1 March of year 0, which puts a leap day at the end of its counted
  // year.
  const int64_t z = days + 719468;
  // The 146096 taken off a negative z makes the truncating division round down, so doe stays
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next calendar
  // year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The check comes before formatting: inside the range the year fills exactly four digits.
  if (year < 0 || year > 9999) {
    return base::Fail(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
        "of range [0,9999]");
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                        static_cast<long long>(year), static_cast<long long>(month),
                        static_cast<long long>(day), static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Padding to nine digits first keeps leading zeros: 1000 ns becomes .000001000, then .000001.
  // Zero must skip this block, since stripping it would leave a bare point.
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(t.nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

// EncodeAgent and EncodeStatus share this, so an agent looks the same alone and in a list. An
// empty name drops its key, while an empty id, kind or project is still written.
void writeAgent(json::Writer& w, const Agent& a) {
  w.BeginObject();
  w.Key("id");
  w.String(a.id);
  if (!a.name.empty()) {
    w.Key("name");
    w.String(a.name);
  }
  w.Key("kind");
  w.String(a.kind);
  w.Key("project");
  w.String(a.project);
  w.Key("status");
  w.String(a.status);
  w.Key("needs_attention");
  w.Bool(a.needs_attention);
  w.EndObject();
}

}  // namespace

std::string EncodeAgent(const Agent& a) {
  json::Writer w;
  writeAgent(w, a);
  return w.Take();
}

base::Result<std::string> EncodeStatus(const Status& s) {
  // The time is formatted before any JSON is written, so a refused year returns its error and no
  // partial record.
  auto observed = FormatRFC3339(s.observed_at);
  if (!observed) return base::Fail(observed.error());
  json::Writer w;
  w.BeginObject();
  w.Key("observed_at");
  w.String(*observed);
  w.Key("agents");
  w.BeginArray();
  for (const Agent& a : s.agents) writeAgent(w, a);
  w.EndArray();
  w.Key("note");
  w.String(s.note);
  w.EndObject();
  return w.Take();
}

// All six keys are written even when their strings are empty.
std::string EncodeReceipt(const Receipt& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("agent_id");
  w.String(r.agent_id);
  w.Key("project");
  w.String(r.project);
  w.Key("delivery");
  w.String(r.delivery);
  w.Key("acknowledgement");
  w.String(r.acknowledgement);
  w.Key("task_completion");
  w.String(r.task_completion);
  w.Key("note");
  w.String(r.note);
  w.EndObject();
  return w.Take();
}

}  // namespace herdr
