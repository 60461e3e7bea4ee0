// Counting, cutting and decoding UTF-8 text by characters (Unicode code
// points).
//
// When counting and cutting, a byte that does not begin a well-formed UTF-8
// sequence (a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF) counts as one character of its
// own, so that every byte belongs to exactly one character and a cut never
// falls inside a well-formed one.
#pragma once

#include "platform/text/ascii_text.h"  // AsciiLower

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quendal::text {

// Length in bytes (1 to 4) of the character that starts at `s[i]`;
// `i` must be below `s.size()`.
std::size_t RuneWidthAt(std::string_view s, std::size_t i);

// Number of characters in `s`.
std::size_t RuneCount(std::string_view s);

// The characters of `s` in order, each a view into `s`.
std::vector<std::string_view> SplitRunes(std::string_view s);

// The first `n` characters of `s` (all of it when it has no more).
std::string_view RunePrefix(std::string_view s, std::size_t n);

// One character decoded from UTF-8.
struct DecodedRune {
  char32_t rune = 0;
  std::size_t width = 0;  // bytes; 0 when the bytes were no well-formed sequence
};

// The character whose UTF-8 sequence starts at `s[i]` (`i` below
// `s.size()`). Unlike RuneWidthAt, a byte that does not begin a well-formed
// sequence gives width 0 (see Utf8SequenceAt).
DecodedRune DecodeRuneAt(std::string_view s, std::size_t i);

}  // namespace quendal::text
