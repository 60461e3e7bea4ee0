// Unicode case of characters, and lower case for UTF-8 text, as
// case-insensitive matching of visitor messages and avatar letters need it.
// The mappings are the simple (one character to one character) ones of the
// C library's "C.UTF-8" locale, whatever locale the process runs in; where
// that locale is missing, only ASCII letters change case.
#pragma once

#include <string>
#include <string_view>

#include "services/common/utf8_runes.h"  // DecodeRuneAt, which Utf8Lower decodes with

namespace quendal::text {

// The simple lower-case mapping of `c`; `c` itself when it has none.
char32_t LowerRune(char32_t c);

// The simple upper-case mapping of `c`; `c` itself when it has none.
char32_t UpperRune(char32_t c);

// `s` with every character replaced by LowerRune of it. Bytes that are not
// well-formed UTF-8 are kept as they are. ASCII input comes back as
// AsciiLower would give it.
std::string Utf8Lower(std::string_view s);

}  // namespace quendal::text
