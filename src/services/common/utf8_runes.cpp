/*
 * Finds character boundaries in UTF-8 and decodes single characters. RuneWidthAt sets the
 * boundaries, and counting, splitting and prefix cutting step through the text by its result, so
 * they agree on what one character is. Decoding relies on Utf8SequenceAt instead, which can report
 * a malformed sequence.
 */
#include "services/common/utf8_runes.h"

namespace quendal::text {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of the well-formed sequence of `width` (2 to 4) bytes at `p`.
char32_t DecodeUtf8(const char* p, std::size_t width) {
  const auto b = [p](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(p[k])); };
  switch (width) {
    // The lead byte's payload bits go above six bits from each following byte: C3 A9 gives (0x03
    // << 6) | 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::size_t RuneWidthAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t width = 0;
  unsigned char lo = 0x80;  // bounds of the second byte
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Lead bytes that cannot start a sequence: 80 to BF are continuations, C0 and C1 would be
    // overlong, and F5 upwards would exceed U+10FFFF.
    return 1;
  }
  // A sequence cut off by the end of the text counts as single bytes; this must precede the reads
  // of the bytes that follow.
  if (s.size() - i < width) return 1;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 1;
  for (std::size_t k = 2; k < width; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(s[i + k]))) return 1;
  }
  return width;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += RuneWidthAt(s, i)) ++n;
  return n;
}

std::vector<std::string_view> SplitRunes(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t w = RuneWidthAt(s, i);
    out.push_back(s.substr(i, w));
    i += w;
  }
  return out;
}

std::string_view RunePrefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // The width is at least 1 and never passes the end, so the loop ends and the cut stays within
  // the text.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += RuneWidthAt(s, i);
  return s.substr(0, i);
}

DecodedRune DecodeRuneAt(std::string_view s, std::size_t i) {
  const std::size_t width = Utf8SequenceAt(s, i);
  if (width == 0) return {};
  if (width == 1) return {static_cast<unsigned char>(s[i]), 1};
  return {DecodeUtf8(s.data() + i, width), width};
}

}  // namespace quendal::text
