// Unicode lower case for UTF-8 text, as case-insensitive matching of
// visitor messages needs it. No locale is consulted: the mapping is the
// simple (one character to one character) lower-case mapping of the
// Unicode character database, for every script that has case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendal::text {

// One character decoded from UTF-8.
struct DecodedRune {
  char32_t rune = 0;
  std::size_t width = 0;  // bytes; 0 when the bytes were no well-formed sequence
};

// The character whose UTF-8 sequence starts at `s[i]` (`i` below
// `s.size()`); width 0 for a byte that does not begin a well-formed
// sequence (see Utf8SequenceAt).
DecodedRune DecodeRuneAt(std::string_view s, std::size_t i);

// The simple lower-case mapping of `c`; `c` itself when it has none.
char32_t LowerRune(char32_t c);

// `s` with every character replaced by LowerRune of it. Bytes that are not
// well-formed UTF-8 are kept as they are. ASCII input comes back as
// AsciiLower would give it.
std::string Utf8Lower(std::string_view s);

}  // namespace quendal::text
