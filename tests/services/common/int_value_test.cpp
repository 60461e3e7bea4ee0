#include "services/common/int_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quendal {
namespace {

TEST(ToInt64v, Cases) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    DbValue in;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"null", DbValue{}, 0},
      {"integer", DbValue{int64_t{42}}, 42},
      {"negative integer", DbValue{int64_t{-9}}, -9},
      {"unsigned in range", DbValue{uint64_t{7}}, 7},
      {"unsigned beyond int64", DbValue{std::numeric_limits<uint64_t>::max()}, kMax},
      {"float truncated", DbValue{7.9}, 7},
      {"negative float truncated towards zero", DbValue{-7.9}, -7},
      {"NaN", DbValue{std::nan("")}, 0},
      {"huge float", DbValue{1e300}, kMax},
      {"text with trailing letters", DbValue{std::string("12abc")}, 12},
      {"text with a sign", DbValue{std::string("-5")}, 0},
      {"text with a plus", DbValue{std::string("+5")}, 0},
      {"text with leading blank", DbValue{std::string(" 5")}, 0},
      {"text without digits", DbValue{std::string("abc")}, 0},
      {"empty text", DbValue{std::string()}, 0},
      {"decimal text stops at the point", DbValue{std::string("3.9")}, 3},
      {"too many digits", DbValue{std::string("99999999999999999999")}, kMax},
      {"bytes", DbValue{DbBytes{"2024x"}}, 2024},
      {"boolean", DbValue{true}, 0},
      {"time", DbValue{DbTime{1700000000}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt64v(c.in), c.want) << c.name;
  EXPECT_EQ(ToInt64v(std::optional<DbValue>{}), 0);
  EXPECT_EQ(ToInt64v(std::optional<DbValue>{DbValue{int64_t{3}}}), 3);
}

}  // namespace
}  // namespace quendal
