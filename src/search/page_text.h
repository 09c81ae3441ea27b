// Plain text out of HTML, and snippets of that text around a query. The tag
// patterns work on bytes, so pages that are not valid UTF-8 come through;
// the case-blind search maps every hit back to character boundaries of the
// page text itself. The window cut around one hit is in page_text_internal.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace search {

// An HTML fragment as one line of text: tags become blanks, character
// references are decoded, runs of white space become one blank, and Unicode
// white space is trimmed from both ends.
std::string cleanupHTML(std::string_view html);

// As cleanupHTML, after dropping script and style elements with their content.
// Works in the buffer it is given: pass a body that is no longer needed with
// std::move and no copy of the page is made.
std::string pageText(std::string html);

// Up to `limit` snippets around the non-overlapping occurrences of `query` in
// `text`, compared after Unicode lower-casing, in order of occurrence.
std::vector<std::string> findSnippets(std::string_view text, std::string_view query, int limit);

}  // namespace search
