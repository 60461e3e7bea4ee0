/*
 * Pins how UTF-8 text is cut into characters. RuneCount and SplitRunes share one table of inputs,
 * well-formed and broken, and the pieces joined again must give back the input; RunePrefix is then
 * checked to cut only between such characters.
 */
#include "services/common/utf8_runes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal::text {
namespace {

TEST(Utf8Runes, CountsCharactersNotBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t count;
  };
  // In broken input each byte that forms no valid sequence counts as one character: the surrogate
  // form ED A0 80 gives 3, the cut-off E5 BC gives 2. The literal is split before "b" because a
  // hex escape would take the b as a further digit.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"chinese", "张三丰", 3},
      {"two-byte", "caf\xC3\xA9", 4},
      {"four-byte emoji", "a\xF0\x9F\x98\x80" "b", 3},
      {"stray continuation byte", "a\x80" "b", 3},
      {"truncated three-byte sequence", "\xE5\xBC", 2},
      {"overlong two-byte form", "\xC0\xAF", 2},
      {"overlong three-byte form", "\xE0\x80\xAF", 3},
      {"surrogate", "\xED\xA0\x80", 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.count) << c.name;
    std::string joined;
    for (auto r : SplitRunes(c.in)) joined += r;
    EXPECT_EQ(joined, c.in) << c.name << ": every byte belongs to one character";
  }
}

TEST(Utf8Runes, PrefixNeverSplitsACharacter) {
  EXPECT_EQ(RunePrefix("张三丰", 2), "张三");
  EXPECT_EQ(RunePrefix("张三丰", 0), "");
  EXPECT_EQ(RunePrefix("张三丰", 9), "张三丰");
  EXPECT_EQ(RunePrefix("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
  // Both bytes of the unfinished sequence are characters of their own, so a prefix of one keeps E5
  // alone.
  EXPECT_EQ(RunePrefix("\xE5\xBC", 1), "\xE5");
}

TEST(Utf8Runes, AsciiLowerLeavesOtherBytes) { EXPECT_EQ(AsciiLower("ABC-Ünï-xyz"), "abc-Ünï-xyz"); }

}  // namespace
}  // namespace quendal::text
