#include "rpc/records.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace rpc {
namespace {

constexpr const char* kTypeError = "json: cannot unmarshal value of the wrong type";

// A text field: a string sets it, null leaves it, anything else is a type error.
bool SetString(const json::Value& v, std::string& field) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  field = v.as_string();
  return true;
}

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

// An int64 field from a literal number: only integer text that fits.
bool SetInt64(const json::Value& v, int64_t& field) {
  if (v.is_null()) return true;
  if (!v.is_number() || !v.is_literal()) return false;
  const std::string& text = v.literal_text();
  if (text.find_first_of(".eE") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  field = n;
  return true;
}

// Only objects and null decode into a record.
base::Result<const json::Object*> RecordObject(const json::Value& v) {
  static const json::Object kEmpty;
  if (v.is_null()) return &kEmpty;
  if (!v.is_object()) return base::Fail(kTypeError);
  return &v.as_object();
}

}  // namespace

base::Result<Request> DecodeRequest(std::string_view text, json::Numbers numbers,
                                    bool allow_trailing) {
  auto doc = json::ParseDocument(text, numbers, allow_trailing);
  if (!doc) return base::Fail(doc.error());
  auto obj = RecordObject(doc->value);
  if (!obj) return base::Fail(obj.error());
  Request r;
  bool ok = true;
  const auto& entries = (*obj)->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const json::Entry& e = entries[i];
    if (json::KeyMatches(e.key, "jsonrpc")) {
      ok = SetString(e.value, r.jsonrpc) && ok;
    } else if (json::KeyMatches(e.key, "id")) {
      if (e.value.is_null()) {
        r.id.reset();
      } else {
        r.id = e.value;
      }
    } else if (json::KeyMatches(e.key, "method")) {
      ok = SetString(e.value, r.method) && ok;
    } else if (json::KeyMatches(e.key, "params")) {
      r.params = std::string(doc->raw_members[i]);
    }
  }
  if (!ok) return base::Fail(kTypeError);
  return r;
}

base::Result<std::string> EncodeRequest(const Request& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String(r.jsonrpc);
  if (r.id) {
    w.Key("id");
    w.Value(*r.id);
  }
  w.Key("method");
  w.String(r.method);
  if (!r.params.empty()) {
    auto params = json::Compact(r.params);
    if (!params) return base::Fail(params.error());
    w.Key("params");
    w.Raw(*params);
  }
  w.EndObject();
  return w.Take();
}

base::Result<Response> DecodeResponse(std::string_view text, json::Numbers numbers) {
  auto parsed = json::Parse(text, json::Numbers::Literal);
  if (!parsed) return base::Fail(parsed.error());
  auto obj = RecordObject(*parsed);
  if (!obj) return base::Fail(obj.error());
  Response r;
  r.jsonrpc.clear();
  bool ok = true;
  for (const json::Entry& e : (*obj)->entries()) {
    if (json::KeyMatches(e.key, "jsonrpc")) {
      ok = SetString(e.value, r.jsonrpc) && ok;
    } else if (json::KeyMatches(e.key, "id") || json::KeyMatches(e.key, "result")) {
      auto& field = json::KeyMatches(e.key, "id") ? r.id : r.result;
      if (e.value.is_null()) {
        field.reset();
        continue;
      }
      json::Value v = e.value;
      if (numbers == json::Numbers::Double && !ToDoubles(v)) ok = false;
      field = std::move(v);
    } else if (json::KeyMatches(e.key, "error")) {
      if (e.value.is_null()) {
        r.error.reset();
        continue;
      }
      if (!e.value.is_object()) {
        ok = false;
        continue;
      }
      // Decoding into an error that is already there keeps its other field.
      RpcError err = r.error.value_or(RpcError{});
      for (const json::Entry& f : e.value.as_object().entries()) {
        if (json::KeyMatches(f.key, "code")) {
          ok = SetInt64(f.value, err.code) && ok;
        } else if (json::KeyMatches(f.key, "message")) {
          ok = SetString(f.value, err.message) && ok;
        }
      }
      r.error = std::move(err);
    }
  }
  if (!ok) return base::Fail(kTypeError);
  return r;
}

std::string EncodeResponse(const Response& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String(r.jsonrpc);
  if (r.id) {
    w.Key("id");
    w.Value(*r.id);
  }
  if (r.result) {
    w.Key("result");
    w.Value(*r.result);
  }
  if (r.error) {
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(r.error->code);
    w.Key("message");
    w.String(r.error->message);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

base::Result<ToolCallParams> DecodeToolCallParams(std::string_view raw) {
  if (raw.empty()) return base::Fail("unexpected end of JSON input");
  auto parsed = json::Parse(raw, json::Numbers::Double);
  if (!parsed) return base::Fail(parsed.error());
  auto obj = RecordObject(*parsed);
  if (!obj) return base::Fail(obj.error());
  ToolCallParams p;
  bool ok = true;
  for (const json::Entry& e : (*obj)->entries()) {
    if (json::KeyMatches(e.key, "name")) {
      ok = SetString(e.value, p.name) && ok;
    } else if (json::KeyMatches(e.key, "arguments")) {
      if (e.value.is_null()) {
        p.arguments.reset();
      } else if (!e.value.is_object()) {
        ok = false;
      } else {
        // A map decoded into again keeps what it had; later members win.
        json::Object merged = p.arguments.value_or(json::Object{});
        for (const json::Entry& a : e.value.as_object().entries()) merged.set(a.key, a.value);
        p.arguments = std::move(merged);
      }
    }
  }
  if (!ok) return base::Fail(kTypeError);
  if (p.arguments) {
    // One member per name, in ascending order, as a decoded map has them.
    json::Object sorted;
    for (const std::string& k : p.arguments->SortedKeys()) sorted.entries().push_back({k, *p.arguments->find(k)});
    p.arguments = std::move(sorted);
  }
  return p;
}

std::string EncodeToolCallParams(const ToolCallParams& p) {
  json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(p.name);
  w.Key("arguments");
  if (p.arguments) {
    w.Value(json::Value::MakeObject(*p.arguments));
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace rpc
