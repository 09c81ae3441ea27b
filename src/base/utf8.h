// Unicode helpers on UTF-8 text. Bytes that are not valid UTF-8 decode as
// U+FFFD one byte at a time, as Go's decoder does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at the start of `s` (which must not be empty);
// stores its byte length in `*size`. An invalid sequence gives U+FFFD with
// size 1.
char32_t DecodeRune(std::string_view s, size_t* size);

// Appends `c` as UTF-8 (surrogates and values above U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t c);

// True for the Unicode White_Space property.
bool IsSpace(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f,
// \r) only.
std::string_view TrimASCIISpace(std::string_view s);

// The Unicode lower-case mapping of each character (invalid bytes become
// U+FFFD).
std::string ToLower(std::string_view s);

// ASCII-only lower-casing, byte by byte.
std::string ToLowerASCII(std::string_view s);

// True when `a` and `b` are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// True for general category Cc (U+0000-U+001F, U+007F-U+009F).
bool IsControl(char32_t c);

// True for general category Cf (Unicode 15.0).
bool IsFormat(char32_t c);

// True when `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace base
