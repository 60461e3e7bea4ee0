#include "services/common/text_snippet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_helpers.h"

namespace quendal {
namespace {

using testing::Repeat;

TEST(TruncateSnippet, TrimsAndCutsByCharacters) {
  struct Case {
    const char* name;
    std::string in;
    int n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", 5, ""},
      {"only blanks", " \t\n\u3000", 5, ""},
      {"blanks around are trimmed", "  hello \n", 10, "hello"},
      {"exactly n characters stay whole", "abcde", 5, "abcde"},
      {"n + 1 characters are cut", "abcdef", 5, "abcde…"},
      {"blanks do not count toward n", "   abcde   ", 5, "abcde"},
      {"inner blanks count", "ab cd", 4, "ab c…"},
      {"multi-byte characters count once", "你好世界呀", 4, "你好世界…"},
      {"multi-byte text of exactly n", "你好世界", 4, "你好世界"},
      {"emoji count once", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80…"},
      {"zero means 80: 80 stay", Repeat("a", 80), 0, Repeat("a", 80)},
      {"zero means 80: 81 are cut", Repeat("a", 81), 0, Repeat("a", 80) + "…"},
      {"negative means 80", Repeat("字", 81), -3, Repeat("字", 80) + "…"},
      {"a stray byte is one character", "a\x80" "bc", 2, "a\x80…"},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateSnippet(c.in, c.n), c.want) << c.name;
}

}  // namespace
}  // namespace quendal
