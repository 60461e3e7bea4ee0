#include "services/common/utf8_lower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal::text {
namespace {

TEST(Utf8Lower, LowersEveryCasedScript) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ascii", "PRICE and Cost 42", "price and cost 42"},
      {"latin-1 accents", "ÀÉÎÕÜ ÇÑ Ø Þ", "àéîõü çñ ø þ"},
      {"latin-1 small letters and signs stay", "ßÿ×÷", "ßÿ×÷"},
      {"latin extended-a alternating pairs", "ĀāĂăŁŒŽ", "āāăăłœž"},
      {"capital y with diaeresis leaves latin-1", "Ÿ", "ÿ"},
      {"latin extended additional", "ẠẶỸ", "ạặỹ"},
      {"capital sharp s", "ẞ", "ß"},
      {"dotted capital i maps to plain i", "İ", "i"},
      {"kelvin and ohm signs", "\u212A\u2126", "kω"},
      {"greek without context rules", "ΑΒΓ ΣΊΣΥΦΟΣ", "αβγ σίσυφοσ"},
      {"cyrillic", "ПРИВЕТ Ёж Ѣ", "привет ёж ѣ"},
      {"armenian", "ԱԲԳ", "աբգ"},
      {"full-width latin", "ＡＢＣ ｘ", "ａｂｃ ｘ"},
      {"four-byte deseret", "\U00010400", "\U00010428"},
      {"uncased scripts unchanged", "你好，こんにちは 123", "你好，こんにちは 123"},
      {"malformed bytes kept", "\xC3(A\xFF" "B\xE5\xBC", "\xC3(a\xFF" "b\xE5\xBC"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Lower(c.in), c.want) << c.name;
}

TEST(Utf8Lower, DecodesWellFormedSequencesOnly) {
  EXPECT_EQ(DecodeRuneAt("A", 0).rune, U'A');
  EXPECT_EQ(DecodeRuneAt("xé", 1).rune, U'é');
  EXPECT_EQ(DecodeRuneAt("xé", 1).width, 2u);
  EXPECT_EQ(DecodeRuneAt("\U0001F600", 0).rune, U'\U0001F600');
  EXPECT_EQ(DecodeRuneAt("\xC0\xAF", 0).width, 0u) << "overlong form";
  EXPECT_EQ(DecodeRuneAt("\xED\xA0\x80", 0).width, 0u) << "surrogate";
  EXPECT_EQ(DecodeRuneAt("\xE5\xBC", 0).width, 0u) << "truncated";
}

}  // namespace
}  // namespace quendal::text
