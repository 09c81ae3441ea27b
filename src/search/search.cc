#include "search/search.h"

namespace search {

base::Result<std::string> SearchInternet(const std::optional<json::Object>&) {
  return base::Fail("web search is not built yet");
}

}  // namespace search
