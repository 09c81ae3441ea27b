#include "rpc/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "json/record.h"

namespace rpc {
namespace {

constexpr const char* kTypeError = "json: cannot unmarshal value of the wrong type";
// How every response the server makes begins.
constexpr std::string_view kHead = "{\"jsonrpc\":\"2.0\"";

// Turns literal numbers into doubles throughout; false when one overflows.
bool ToDoubles(json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Number:
      if (v.is_literal()) {
        double d = v.as_double();
        if (std::isinf(d)) return false;
        v = json::Value::Number(d);
      }
      return true;
    case json::Kind::Array:
      for (json::Value& e : v.as_array()) {
        if (!ToDoubles(e)) return false;
      }
      return true;
    case json::Kind::Object:
      for (json::Entry& e : v.as_object().entries()) {
        if (!ToDoubles(e.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Only objects and null decode into a record.
bool RecordKind(const json::Record& rec) {
  return rec.kind == json::Kind::Object || rec.kind == json::Kind::Null;
}

// The members a request or a response reads; a request reads the first four.
enum MessageField { kJSONRPC, kID, kMethod, kParams, kResult, kError };
constexpr json::Field kMessageFields[] = {
    {"jsonrpc", json::Keep::Value}, {"id", json::Keep::Value},     {"method", json::Keep::Value},
    {"params", json::Keep::Raw},    {"result", json::Keep::Value}, {"error", json::Keep::Value},
};
constexpr std::span<const json::Field> kRequestFields(kMessageFields, 4);

// A member's value for a record: moved out of a record read for this use
// alone, copied out of one kept for other readers.
json::Value Take(json::Record::Member& m) { return std::move(m.value); }
json::Value Take(const json::Record::Member& m) { return m.value; }

// Applies a record's request members in their order. An id with a number
// beyond the range of a double fails in double mode.
template <class Record>
base::Result<Request> RequestFrom(Record& rec, json::Numbers numbers) {
  if (!RecordKind(rec)) return base::Fail(kTypeError);
  Request r;
  bool ok = true;
  for (auto& m : rec.members) {
    switch (m.field) {
      case kJSONRPC: ok = json::DecodeString(m.value, r.jsonrpc) && ok; break;
      case kID:
        if (m.value.is_null()) {
          r.id.reset();
          break;
        }
        r.id = Take(m);
        if (numbers == json::Numbers::Double && !ToDoubles(*r.id)) ok = false;
        break;
      case kMethod: ok = json::DecodeString(m.value, r.method) && ok; break;
      case kParams: r.params = std::string(m.raw); break;
      default: break;
    }
  }
  if (!ok) return base::Fail(kTypeError);
  return r;
}

// Applies a record's response members in their order.
template <class Record>
base::Result<Response> ResponseFrom(Record& rec, json::Numbers numbers) {
  if (!RecordKind(rec)) return base::Fail(kTypeError);
  Response r;
  r.jsonrpc.clear();
  bool ok = true;
  for (auto& m : rec.members) {
    const json::Value& v = m.value;
    switch (m.field) {
      case kJSONRPC: ok = json::DecodeString(v, r.jsonrpc) && ok; break;
      case kID:
      case kResult: {
        auto& field = m.field == kID ? r.id : r.result;
        if (v.is_null()) {
          field.reset();
          break;
        }
        field = Take(m);
        if (numbers == json::Numbers::Double && !ToDoubles(*field)) ok = false;
        break;
      }
      case kError: {
        if (v.is_null()) {
          r.error.reset();
          break;
        }
        if (!v.is_object()) {
          ok = false;
          break;
        }
        // Decoding into an error that is already there keeps its other field.
        RpcError err = r.error.value_or(RpcError{});
        const json::FieldInto fields[] = {{"code", json::Into(&err.code)},
                                          {"message", json::Into(&err.message)}};
        ok = json::DecodeRecord(v, fields) && ok;
        r.error = std::move(err);
        break;
      }
      default: break;
    }
  }
  if (!ok) return base::Fail(kTypeError);
  return r;
}

enum ToolCallField { kToolCallName, kToolCallArguments };
constexpr json::Field kToolCallFields[] = {
    {"name", json::Keep::Value},
    {"arguments", json::Keep::Value},
};

std::string TooLong(size_t limit) {
  return "request longer than " + std::to_string(limit) + " bytes";
}

// "jsonrpc", "id" when there is one, "method".
void WriteRequestHead(json::Writer& w, const Request& r) {
  w.Key("jsonrpc");
  w.String(r.jsonrpc);
  if (r.id) {
    w.Key("id");
    w.Value(*r.id);
  }
  w.Key("method");
  w.String(r.method);
}

// {"name":...,"arguments":...}, absent arguments as null.
void WriteToolCallParams(json::Writer& w, const ToolCallParams& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.name);
  w.Key("arguments");
  if (p.arguments) {
    w.Value(*p.arguments);
  } else {
    w.Null();
  }
  w.EndObject();
}

// One member per name, the last, in ascending order of the names: the
// members a decoded map has. Sorts positions rather than the members, which
// then move once.
std::vector<json::Entry> SortedMap(std::vector<json::Entry> entries) {
  auto not_before = [](const json::Entry& a, const json::Entry& b) { return !(a.key < b.key); };
  if (std::adjacent_find(entries.begin(), entries.end(), not_before) == entries.end()) {
    return entries;  // already strictly ascending
  }
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = entries[a].key.compare(entries[b].key);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<json::Entry> out;
  out.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Of equal names the last came last.
    if (i + 1 < order.size() && entries[order[i + 1]].key == entries[order[i]].key) continue;
    out.push_back(std::move(entries[order[i]]));
  }
  return out;
}

// The id member of a response, when there is an id.
void AppendId(std::string& out, const std::optional<json::Value>& id) {
  if (!id) return;
  out += ",\"id\":";
  json::AppendValue(out, *id);
}

void AppendId(std::string& out, EncodedID id) {
  if (id.json.empty()) return;
  out += ",\"id\":";
  out += id.json;
}

// ,"error":{"code":CODE,"message":MESSAGE}
void AppendErrorMember(std::string& out, int64_t code, std::string_view message) {
  out += ",\"error\":{\"code\":";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, code).ptr);
  out += ",\"message\":";
  json::AppendString(out, message);
  out.push_back('}');
}

}  // namespace

base::Result<Request> DecodeRequest(std::string_view text, json::Numbers numbers,
                                    bool allow_trailing) {
  auto rec = json::ParseRecord(text, numbers, allow_trailing, kRequestFields);
  if (!rec) return base::Fail(rec.error());
  return RequestFrom(*rec, numbers);
}

base::Result<Message> ReadMessage(std::string_view text) {
  auto rec = json::ParseRecord(text, json::Numbers::Literal, false, kMessageFields);
  if (!rec) return base::Fail(rec.error());
  return Message{std::move(*rec)};
}

base::Result<Request> RequestOf(const Message& message, json::Numbers numbers) {
  return RequestFrom(message.record, numbers);
}

base::Result<Response> ResponseOf(const Message& message, json::Numbers numbers) {
  return ResponseFrom(message.record, numbers);
}

base::Result<std::string> EncodeRequest(const Request& r, size_t limit) {
  json::Writer w;
  w.Reserve(64 + r.method.size() + std::min(r.params.size(), limit));
  w.Limit(limit);
  w.BeginObject();
  WriteRequestHead(w, r);
  if (w.over()) return base::Fail(TooLong(limit));
  if (!r.params.empty()) {
    auto params = json::Compact(r.params);
    if (!params) return base::Fail(params.error());
    w.Key("params");
    w.Raw(*params);
  }
  w.EndObject();
  if (w.over()) return base::Fail(TooLong(limit));
  return w.Take();
}

base::Result<Response> DecodeResponse(std::string_view text, json::Numbers numbers) {
  // Numbers are read as written, so that an error code is read as an integer;
  // the id and result are turned into doubles afterwards when asked.
  auto message = ReadMessage(text);
  if (!message) return base::Fail(message.error());
  return ResponseFrom(message->record, numbers);
}

std::string EncodeResponse(const Response& r) {
  std::string out;
  out += "{\"jsonrpc\":";
  json::AppendString(out, r.jsonrpc);
  AppendId(out, r.id);
  if (r.result) {
    out += ",\"result\":";
    json::AppendValue(out, *r.result);
  }
  if (r.error) AppendErrorMember(out, r.error->code, r.error->message);
  out.push_back('}');
  return out;
}

void AppendResultResponse(std::string& out, const std::optional<json::Value>& id,
                          std::string_view result_json) {
  out += kHead;
  AppendId(out, id);
  out += ",\"result\":";
  out += result_json;
  out.push_back('}');
}

void AppendErrorResponse(std::string& out, const std::optional<json::Value>& id, int64_t code,
                         std::string_view message) {
  out += kHead;
  AppendId(out, id);
  AppendErrorMember(out, code, message);
  out.push_back('}');
}

void AppendResultResponse(std::string& out, EncodedID id, std::string_view result_json) {
  out += kHead;
  AppendId(out, id);
  out += ",\"result\":";
  out += result_json;
  out.push_back('}');
}

void AppendErrorResponse(std::string& out, EncodedID id, int64_t code, std::string_view message) {
  out += kHead;
  AppendId(out, id);
  AppendErrorMember(out, code, message);
  out.push_back('}');
}

base::Result<ToolCallParams> DecodeToolCallParams(std::string_view raw) {
  if (raw.empty()) return base::Fail("unexpected end of JSON input");
  auto rec = json::ParseRecord(raw, json::Numbers::Double, false, kToolCallFields);
  if (!rec) return base::Fail(rec.error());
  if (!RecordKind(*rec)) return base::Fail(kTypeError);
  ToolCallParams p;
  bool ok = true;
  // The members of every "arguments" object since the last null, in order.
  std::optional<std::vector<json::Entry>> arguments;
  for (size_t i = 0; i < rec->members.size(); ++i) {
    json::Value& v = rec->members[i].value;
    if (rec->members[i].field == kToolCallName) {
      ok = json::DecodeString(v, p.name) && ok;
    } else if (v.is_null()) {
      arguments.reset();
    } else if (!v.is_object()) {
      ok = false;
    } else if (!arguments) {
      // A map decoded into again keeps what it had; later members win.
      arguments = std::move(v.as_object().entries());
    } else {
      for (json::Entry& a : v.as_object().entries()) arguments->push_back(std::move(a));
    }
  }
  if (!ok) return base::Fail(kTypeError);
  if (arguments) {
    p.arguments.emplace();
    p.arguments->entries() = SortedMap(std::move(*arguments));
  }
  return p;
}

std::string EncodeToolCallParams(const ToolCallParams& p) {
  json::Writer w;
  WriteToolCallParams(w, p);
  return w.Take();
}

base::Result<std::string> EncodeToolCallRequest(const Request& r, const ToolCallParams& p,
                                                size_t limit) {
  json::Writer w;
  w.Reserve(64 + r.method.size() + std::min(r.params.size(), limit));
  w.Limit(limit);
  w.BeginObject();
  WriteRequestHead(w, r);
  w.Key("params");
  WriteToolCallParams(w, p);
  w.EndObject();
  if (w.over()) return base::Fail(TooLong(limit));
  return w.Take();
}

}  // namespace rpc
