/*
 * Steps through UTF-8 text one character at a time. RuneWidthAt checks the sequence at a byte and
 * answers 1 for anything malformed, so the counting, splitting and prefix loops built on it keep
 * advancing and treat a bad byte as a character of its own.
 */
#include "services/utf8_runes.h"

namespace quendal::text {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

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
    return 1;
  }
  // `i` must be below s.size(). With E2 82 at the end of the text, 2 bytes remain of the 3 wanted,
  // so E2 counts alone.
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

// The views point into the bytes of `s` and must not outlive them.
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
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += RuneWidthAt(s, i);
  return s.substr(0, i);
}

}  // namespace quendal::text
