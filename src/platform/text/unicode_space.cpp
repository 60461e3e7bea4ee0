#include "platform/text/unicode_space.h"

#include <cstddef>

namespace quendal::text {
namespace {

// Width of the white-space character that starts at `s[i]`, or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return IsUnicodeSpace(b0) ? 1 : 0;
  // Every non-ASCII white-space character is two or three bytes long.
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b1 & 0xC0) != 0x80) return 0;
    const char32_t c = (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
    return IsUnicodeSpace(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    if (c < 0x800) return 0;  // overlong form
    return IsUnicodeSpace(c) ? 3 : 0;
  }
  return 0;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t w = SpaceAt(s, start);
    if (w == 0) break;
    start += w;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character (at most 3 bytes).
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 3 &&
           (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    const std::size_t w = SpaceAt(s, lead);
    if (w == 0 || lead + w != end) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace quendal::text
