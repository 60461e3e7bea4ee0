/*
 * Maps the case of single characters and lower-cases UTF-8 strings. Utf8Lower handles ASCII bytes
 * itself and passes other decoded characters to LowerRune, which, like UpperRune, asks one shared
 * locale object that is opened on first use and kept.
 */
#include "services/common/utf8_lower.h"

#include <cstddef>
#include <cwctype>
#include <locale.h>

#include "platform/text/utf8_encode.h"

namespace quendal::text {
namespace {

// The C library's UTF-8 locale, opened once; null when it is missing.
locale_t Utf8Locale() {
  // Initialising a function-local static is thread-safe, and a failed open is not tried again.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8;
}

}  // namespace

char32_t LowerRune(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
  const locale_t utf8 = Utf8Locale();
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

char32_t UpperRune(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z' ? c - 32 : c;
  const locale_t utf8 = Utf8Locale();
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8));
}

std::string Utf8Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0 >= 'A' && b0 <= 'Z' ? static_cast<char>(b0 + 32) : static_cast<char>(b0));
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRuneAt(s, i);
    if (r.width == 0) {
      // Width 0 marks a malformed byte; it is copied and stepped over singly, so the loop still
      // advances.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    AppendUtf8(out, LowerRune(r.rune));
    i += r.width;
  }
  return out;
}

}  // namespace quendal::text
