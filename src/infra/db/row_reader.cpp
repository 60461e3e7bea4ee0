/*
 * Converts database values to integers, text and flags, substituting defaults instead of reporting
 * errors. ValueInt and ValueText choose the conversion by the type the value holds, and the row
 * functions apply them to what RowValue finds. A missing column is treated as a null one: the
 * plain readers give 0, empty text or false, and the optional ones give nullopt.
 */
#include "infra/db/row_reader.h"

#include <cmath>
#include <limits>
#include <string>

#include "platform/text/gofmt.h"

namespace quendal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

const DbValue& NullValue() {
  // Static, because RowValue hands out a reference to it that must outlive the call.
  static const DbValue null_value;
  return null_value;
}

// An optional sign and the decimal digits after it, up to the first other
// character, clamped to the int64 range; 0 without a digit.
int64_t LeadingInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Accumulated as a negative number, whose range holds the int64 minimum.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With v at -922337203685477580,
    // digit 8 passes and lands exactly on the minimum; for digit 9 the bound rounds to
    // -922337203685477579, so the value is clamped.
    if (v < (kMin + digit) / 10) return negative ? kMin : kMax;
    v = v * 10 - digit;
  }
  if (negative) return v;
  // The minimum has no positive counterpart, so "9223372036854775808" becomes the maximum.
  return v == kMin ? kMax : -v;
}

int64_t Truncate(double d) {
  // Casting NaN or an out-of-range double to an integer is undefined, so these cases, infinities
  // included, are settled before the cast. The minimum itself, -2^63, fits and is cast.
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or past it does not fit.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t ValueInt(const DbValue& value) {
  struct Visitor {
    int64_t operator()(std::monostate) const { return 0; }
    // DECIMAL columns arrive as text, so "12.50" reads as 12; text that starts with a letter or a
    // space reads as 0.
    int64_t operator()(const std::string& s) const { return LeadingInt(s); }
    int64_t operator()(const DbBytes& b) const { return LeadingInt(b.data); }
    int64_t operator()(int64_t n) const { return n; }
    int64_t operator()(uint64_t n) const { return n > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(n); }
    int64_t operator()(double d) const { return Truncate(d); }
    int64_t operator()(bool b) const { return b ? 1 : 0; }
    int64_t operator()(const DbTime& t) const { return t.unix_seconds; }
  };
  return std::visit(Visitor{}, value);
}

int64_t ValueInt(const std::optional<DbValue>& value) { return value ? ValueInt(*value) : 0; }

std::string ValueText(const DbValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const DbBytes& b) const { return b.data; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return GoSprintf("%v", d); }  // the shortest form
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(const DbTime& t) const { return std::to_string(t.unix_seconds); }
  };
  return std::visit(Visitor{}, value);
}

// The reference points into the row when the key is found, so it must not be kept after the row is
// changed or destroyed.
const DbValue& RowValue(const DbRow& row, std::string_view key) {
  const auto it = row.find(std::string(key));
  return it == row.end() ? NullValue() : it->second;
}

int64_t RowInt(const DbRow& row, std::string_view key) { return ValueInt(RowValue(row, key)); }

std::string RowText(const DbRow& row, std::string_view key) { return ValueText(RowValue(row, key)); }

// Goes by the truncated integer: "2" is true, while "yes", "0.5" and 0.9 are false.
bool RowBool(const DbRow& row, std::string_view key) { return RowInt(row, key) != 0; }

std::optional<int64_t> RowOptionalInt(const DbRow& row, std::string_view key) {
  const DbValue& v = RowValue(row, key);
  // Only null or a missing column gives nullopt; text without leading digits still gives 0.
  if (IsNull(v)) return std::nullopt;
  return ValueInt(v);
}

std::optional<std::string> RowOptionalText(const DbRow& row, std::string_view key) {
  const DbValue& v = RowValue(row, key);
  if (IsNull(v)) return std::nullopt;
  return ValueText(v);
}

}  // namespace quendal
