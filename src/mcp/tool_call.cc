#include "mcp/tool_call.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/keyed_hash.h"
#include "mcp/held_bytes.h"
#include "rpc/records.h"

namespace mcp {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendExponent(std::string& out, int64_t exponent) {
  char digits[24];
  out += 'e';
  out.append(digits, std::to_chars(digits, digits + sizeof digits, exponent).ptr);
}

// A JSON number's text (valid by the grammar) as digits without leading or
// trailing zeros and a power of ten: 7, 7.0, 70e-1 and 0.7e1 all give "7e0";
// every zero gives "0".
void AppendNumberKey(std::string& out, std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.find_first_of(".eE") == std::string_view::npos) {
    // An integer, the usual id: no copy needed.
    const size_t first = text.find_first_not_of('0');
    if (first == std::string_view::npos) {
      out += '0';
      return;
    }
    const size_t last = text.find_last_not_of('0');
    if (negative) out += '-';
    out.append(text, first, last - first + 1);
    AppendExponent(out, static_cast<int64_t>(text.size() - 1 - last));
    return;
  }
  size_t i = 0;
  std::string digits;
  int64_t exponent = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i, --exponent) digits += text[i];
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool down = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // Held short of overflow: no id spells a power this large on purpose.
    int64_t e = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (e < 1'000'000'000'000'000) e = e * 10 + (text[i] - '0');
    }
    exponent += down ? -e : e;
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    out += '0';
    return;
  }
  const size_t last = digits.find_last_not_of('0');
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  if (negative) out += '-';
  out.append(digits, first, last - first + 1);
  AppendExponent(out, exponent);
}

void AppendKey(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      out += "null";
      break;
    case json::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case json::Kind::Number:
      if (v.is_literal()) {
        AppendNumberKey(out, v.literal_text());
      } else {
        std::string text;
        json::AppendDouble(text, v.as_double());
        AppendNumberKey(out, text);
      }
      break;
    case json::Kind::String:
      json::AppendString(out, v.as_string());
      break;
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        AppendKey(out, e);
      }
      out += ']';
      break;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const json::Entry* e : v.as_object().SortedEntries()) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, e->key);
        out += ':';
        AppendKey(out, e->value);
      }
      out += '}';
      break;
    }
  }
}

// Keyed, so that no client can compute ids that share one hash: every call
// in flight under one hash is looked at when a cancellation names it.
size_t HashKey(const std::string& key) { return base::KeyedHash(key); }

}  // namespace

std::string IDMatchKey(const json::Value& id) {
  std::string key;
  AppendKey(key, id);
  return key;
}

void handleToolCall(LineSink& out, const ID& id, std::string_view raw_params,
                    std::span<const Tool> table) {
  base::Result<rpc::ToolCallParams> params = rpc::DecodeToolCallParams(raw_params);
  if (!params) return writeError(out, id, rpc::kInvalidParams, "Invalid tool call parameters");
  const Tool* tool = FindTool(table, params->name);
  if (tool == nullptr) return writeError(out, id, rpc::kInvalidParams, "Unknown tool: " + params->name);
  tool->run(out, id, params->arguments, {});
}

// A call taken for a lane. The fields after `arguments` are guarded by the
// calls' lock.
struct ToolCalls::Call {
  Call(ID i, const Tool* t, std::optional<json::Object> a)
      : id(std::move(i)), tool(t), arguments(std::move(a)) {}
  const ID id;
  const Tool* const tool;
  const std::optional<json::Object> arguments;
  std::stop_source stop;
  CallRunner* lane = nullptr;
  uint64_t ticket = 0;
  size_t key = 0;      // the hash of its id's match key
  bool named = false;  // among the calls in flight under `key`
  bool cancelled = false;
};

// What a call writes its response to: the output, unless the call was
// cancelled first. The response and a cancellation race under the calls'
// lock, and only one of them wins.
class ToolCalls::CallSink final : public LineSink {
 public:
  CallSink(ToolCalls& calls, Call& call) : calls_(calls), call_(call) {}
  void Write(std::string_view lines) override {
    {
      std::lock_guard<std::mutex> lock(calls_.mu_);
      if (call_.cancelled) return;
      calls_.ForgetLocked(call_);
    }
    calls_.out_.Write(lines);
  }

 private:
  ToolCalls& calls_;
  Call& call_;
};

bool ToolCalls::ForgetLocked(const Call& call) {
  if (!call.named) return false;
  auto [begin, end] = in_flight_.equal_range(call.key);
  for (auto it = begin; it != end; ++it) {
    if (it->second.get() == &call) {
      it->second->named = false;
      in_flight_.erase(it);
      return true;
    }
  }
  return false;
}

void ToolCalls::Start(LineSink& replies, const std::optional<json::Value>& id_value,
                      std::string_view raw_params) {
  ID id(id_value);
  // Decoded here once: the lane depends on the tool, and the call keeps
  // what it decoded.
  base::Result<rpc::ToolCallParams> params = rpc::DecodeToolCallParams(raw_params);
  if (!params) return writeError(replies, id, rpc::kInvalidParams, "Invalid tool call parameters");
  const Tool* tool = FindTool(table_, params->name);
  if (tool == nullptr) {
    return writeError(replies, id, rpc::kInvalidParams, "Unknown tool: " + params->name);
  }
  if (tool->lane == Lane::Reader) return tool->run(replies, id, params->arguments, {});

  // The replies so far go out first: a runner may run the call at once, on
  // this thread, writing straight to the output.
  replies.Flush();
  auto call = std::make_shared<Call>(std::move(id), tool, std::move(params->arguments));
  CallRunner& lane = tool->lane == Lane::Search ? lanes_.search : lanes_.general;
  const size_t bytes = sizeof(Call) + HeldBytes(call->id.json()) +
                       (call->arguments ? HeldBytes(*call->arguments) : 0) +
                       kWaitingCallOverheadBytes;
  const size_t key = id_value ? HashKey(IDMatchKey(*id_value)) : 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    call->lane = &lane;
    call->ticket = ++last_ticket_;
    if (id_value) {
      call->key = key;
      call->named = true;
      in_flight_.emplace(key, call);
    }
  }
  if (lane.Run([this, call] { Run(call); }, bytes, call->ticket)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ForgetLocked(*call);
  }
  // Answered rather than dropped, so the client is never left waiting; the
  // reader reads on, and pings are still answered.
  writeError(replies, call->id, rpc::kInternalError, kTooManyWaitingMessage);
}

void ToolCalls::Run(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (call->cancelled) return;  // cancelled as it was about to start
    // From here on a call that must not stop halfway is out of reach.
    if (!call->tool->cancellable) ForgetLocked(*call);
  }
  CallSink sink(*this, *call);
  call->tool->run(sink, call->id, call->arguments, call->stop.get_token());
  std::lock_guard<std::mutex> lock(mu_);
  ForgetLocked(*call);  // in case the tool wrote nothing
}

void ToolCalls::Cancel(std::string_view raw_params) {
  if (raw_params.empty()) return;
  base::Result<json::Value> params = json::Parse(raw_params, json::Numbers::Literal);
  if (!params) return;
  const json::Value* request_id = params->find("requestId");
  if (request_id == nullptr || request_id->is_null()) return;
  const std::string key = IDMatchKey(*request_id);

  std::vector<std::shared_ptr<Call>> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Call>> named;
    auto [begin, end] = in_flight_.equal_range(HashKey(key));
    for (auto it = begin; it != end; ++it) {
      // The hash brought it here; its id, decoded again, decides.
      base::Result<json::Value> id = json::Parse(it->second->id.json(), json::Numbers::Literal);
      if (id && IDMatchKey(*id) == key) named.push_back(it->second);
    }
    for (const std::shared_ptr<Call>& call : named) {
      ForgetLocked(*call);
      call->cancelled = true;
      if (!call->lane->Drop(call->ticket)) running.push_back(call);
    }
  }
  // Outside the lock: a stop request runs the callbacks the tool left.
  for (const std::shared_ptr<Call>& call : running) call->stop.request_stop();
}

size_t ToolCalls::InFlight() {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_.size();
}

}  // namespace mcp
