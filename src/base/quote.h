// Text quoted for messages as Go's strconv.Quote quotes it.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `s` in double quotes: a backslash before " and \; \a \b \f \n \r \t \v;
// other control characters and bytes that are not valid UTF-8 as \xNN;
// other non-printable characters as \uNNNN or \UNNNNNNNN. Printable means a
// letter, mark, number, punctuation or symbol (Unicode 15.0), or the space.
std::string Quote(std::string_view s);

}  // namespace base
