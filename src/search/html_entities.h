// HTML character references decoded the way an HTML5 parser decodes them:
// every named reference of the standard table (the legacy ones also without
// their semicolon, longest name first), decimal and hexadecimal references,
// with the standard replacements for numbers that name no usable character.
#pragma once

#include <string>
#include <string_view>

namespace search {

// Where the text stood in the page. Inside an attribute value a named
// reference without its semicolon is left alone when a letter, a digit or
// "=" follows it ("?a=1&copy=2" keeps "&copy"), as HTML5 does there.
enum class RefContext { kText, kAttribute };

// `s` with its character references replaced. Never fails: text that is not
// a reference is copied unchanged, bytes that are not valid UTF-8 included.
std::string UnescapeHTML(std::string_view s, RefContext context = RefContext::kText);

// The same, rewriting `s` in place (no second large buffer for a page).
void UnescapeHTMLInPlace(std::string& s, RefContext context = RefContext::kText);

}  // namespace search
