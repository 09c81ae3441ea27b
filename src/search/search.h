// The web_search tool: DuckDuckGo's HTML result page without a URL, the page
// itself with one, and the pages it links to with follow_links.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "json/value.h"

namespace search {

// Runs the tool with its arguments (none when absent); returns the result
// text or the error whose text the tool call reports.
base::Result<std::string> SearchInternet(const std::optional<json::Object>& arguments);

}  // namespace search
