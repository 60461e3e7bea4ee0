/*
 * These table-driven tests pin down how a database value of varying type is read as an integer, as
 * text, or by column name out of a row. Plain readings turn null and unreadable input into 0 or
 * empty text, while the optional readings keep null apart from a real zero. Each case in a table
 * runs through one loop, so a new rule needs just a new entry.
 */
#include "infra/db/row_reader.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quendal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(RowReader, IntegerReadings) {
  struct Case {
    DbValue value;
    int64_t want;
  };
  // Fractions are cut toward zero, so -3.99 gives -3, and numbers outside the int64 range stop at
  // kMax or kMin. Text is read as an optional sign and digits up to the first other character:
  // "12.50" gives 12, but " 5" gives 0 because a leading space already ends the number.
  const Case cases[] = {
      {DbValue{}, 0},
      {int64_t{-42}, -42},
      {uint64_t{7}, 7},
      {std::numeric_limits<uint64_t>::max(), kMax},
      {3.99, 3},
      {-3.99, -3},
      {std::nan(""), 0},
      {1e300, kMax},
      {-1e300, kMin},
      {std::string("12"), 12},
      {std::string("12.50"), 12},  // a DECIMAL column
      {std::string("-7"), -7},
      {std::string("+7"), 7},
      {std::string("15 apples"), 15},
      {std::string(" 5"), 0},
      {std::string("abc"), 0},
      {std::string(""), 0},
      {std::string("-"), 0},
      {std::string("99999999999999999999"), kMax},
      {std::string("-99999999999999999999"), kMin},
      {std::string("-9223372036854775808"), kMin},
      {DbBytes{"33"}, 33},
      {true, 1},
      {false, 0},
      {DbTime{1700000000}, 1700000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueInt(c.value), c.want) << ValueText(c.value);
  }
  EXPECT_EQ(ValueInt(std::optional<DbValue>{}), 0);
  EXPECT_EQ(ValueInt(std::optional<DbValue>{int64_t{9}}), 9);
}

TEST(RowReader, TextReadings) {
  struct Case {
    DbValue value;
    std::string want;
  };
  // The byte case passes its length 3 explicitly, since a plain literal would end at the NUL.
  // Doubles switch to exponent form at the edges: 123456 and 0.0001 stay plain, 1e6 and 0.00001 do
  // not.
  const Case cases[] = {
      {DbValue{}, ""},
      {std::string("héllo"), "héllo"},
      {DbBytes{std::string("a\0b", 3)}, std::string("a\0b", 3)},
      {int64_t{-5}, "-5"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {0.5, "0.5"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {true, "1"},
      {false, "0"},
      {DbTime{1700000000}, "1700000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueText(c.value), c.want);
  }
}

TEST(RowReader, RowsTellMissingAndNullApartFromZero) {
  // Column "n" holds a real 0 and "t" a real empty text, so the optional readers must return a
  // value for them and nullopt for "null" and "missing".
  const DbRow row{{"n", int64_t{0}}, {"t", std::string("")}, {"null", DbValue{}}, {"flag", std::string("1")}};
  EXPECT_EQ(RowInt(row, "missing"), 0);
  EXPECT_EQ(RowText(row, "missing"), "");
  EXPECT_TRUE(IsNull(RowValue(row, "missing")));
  EXPECT_EQ(RowOptionalInt(row, "n"), std::optional<int64_t>(0));
  EXPECT_EQ(RowOptionalInt(row, "null"), std::nullopt);
  EXPECT_EQ(RowOptionalInt(row, "missing"), std::nullopt);
  EXPECT_EQ(RowOptionalText(row, "t"), std::optional<std::string>(""));
  EXPECT_EQ(RowOptionalText(row, "null"), std::nullopt);
  EXPECT_TRUE(RowBool(row, "flag"));
  EXPECT_FALSE(RowBool(row, "n"));
  EXPECT_FALSE(RowBool(row, "missing"));
}

}  // namespace
}  // namespace quendal
