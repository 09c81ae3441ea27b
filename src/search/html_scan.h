// Fast scanners for the fixed regular expressions of the page-text work.
// Each does exactly what its RE2 pattern (kept below as the
// definition) does with leftmost-first matching on bytes, in one pass: a
// global replace with RE2 costs a search per match and a 2 MiB page has
// hundreds of thousands of them. html_scan_test checks every scanner against
// RE2 running the pattern itself.
#pragma once

#include <string>
#include <string_view>

namespace search {

inline constexpr std::string_view kScriptPattern = "(?is)<script[^>]*>.*?</script>";
inline constexpr std::string_view kStylePattern = "(?is)<style[^>]*>.*?</style>";
inline constexpr std::string_view kTagPattern = "(?s)<[^>]+>";
inline constexpr std::string_view kSpacePattern = "\\s+";

// The first position at or after `pos` where `lower` (ASCII, lower case)
// stands in `s` regardless of ASCII letter case, or npos.
size_t FindFold(std::string_view s, std::string_view lower, size_t pos = 0);

// Whether `lower` (ASCII, lower case) stands in `s` at `pos` regardless of
// ASCII letter case.
bool EqualFoldAt(std::string_view s, size_t pos, std::string_view lower);

// The scanners below rewrite `s` in place (the text only ever shrinks), so
// that a 2 MiB page costs no further large buffers.

// Replaces every match of kScriptPattern (element "script") or kStylePattern
// (element "style") by one blank.
void DropElements(std::string& s, std::string_view element);

// Replaces every match of kTagPattern by one blank.
void ReplaceTags(std::string& s);

// Replaces every match of kSpacePattern (a run of space, \t, \n, \f, \r) by
// one blank.
void CollapseSpace(std::string& s);

}  // namespace search
