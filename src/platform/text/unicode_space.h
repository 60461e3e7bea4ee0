// White space as Unicode defines it, for trimming text from outside.
#pragma once

#include <string_view>

namespace quendal::text {

// True for the Unicode White_Space code points: ASCII blank, \t \n \v \f \r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
bool IsUnicodeSpace(char32_t c);

// `s` without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 are not white space and stop the trimming.
std::string_view TrimSpace(std::string_view s);

// True when `s` is empty or nothing but white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace quendal::text
