// Any bytes: the reader never crashes, what it accepts re-encodes to text
// that it reads back to the same value, and its ways of reading (building a
// value, checking only, reading a record) agree on what is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "rpc/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (json::Numbers mode : {json::Numbers::Literal, json::Numbers::Double}) {
    auto v = json::Parse(text, mode);
    if (!v) continue;
    std::string once = json::Encode(*v);
    auto again = json::Parse(once, mode);
    if (!again || json::Encode(*again) != once) abort();
    if (json::Indent(once).empty()) abort();
    auto compact = json::Compact(text);
    if (!compact || !json::Valid(*compact)) abort();
  }
  bool valid = json::Valid(text);
  if (valid != json::Parse(text, json::Numbers::Literal).has_value()) abort();
  static constexpr json::Field kFields[] = {{"a", json::Keep::Value}, {"b", json::Keep::Raw}};
  if (valid != json::ParseRecord(text, json::Numbers::Literal, false, kFields).has_value()) abort();
  (void)rpc::DecodeRequest(text, json::Numbers::Literal, true);
  (void)rpc::DecodeResponse(text, json::Numbers::Double);
  if (auto p = rpc::DecodeToolCallParams(text)) {
    if (!json::Valid(rpc::EncodeToolCallParams(*p))) abort();
  }
  return 0;
}
