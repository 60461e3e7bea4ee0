/*
 * Checks the result, not the timing, of ConstantTimeEquals on equal, differing, prefix and empty
 * strings.
 */
#include "platform/secure_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quendal::text {
namespace {

TEST(ConstantTimeEqualsTest, SameBytesOnly) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after \0. Without it "a\0b" and "a\0c" would both shrink to "a"
  // and compare equal.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {"a\0b"sv, "a\0b"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
      {"ABC", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << std::string(c.a) << " vs " << std::string(c.b);
  }
}

}  // namespace
}  // namespace quendal::text
