/*
 * Converts a database value to int64_t by testing its possible types in turn, clamping to the
 * nearest limit instead of overflowing.
 */
#include "services/common/int_value.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace quendal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t LeadingDigits(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. After 922337203685477580 a 7
    // still fits exactly, while an 8 returns the maximum.
    if (v > (kMax - digit) / 10) return kMax;
    v = v * 10 + digit;
  }
  return v;
}

int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, hence ">=".
  if (d >= 9223372036854775807.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t ToInt64v(const DbValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&value)) {
    return *u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(*u);
  }
  if (const auto* d = std::get_if<double>(&value)) return Truncate(*d);
  if (const auto* s = std::get_if<std::string>(&value)) return LeadingDigits(*s);
  if (const auto* b = std::get_if<DbBytes>(&value)) return LeadingDigits(b->data);
  return 0;
}

int64_t ToInt64v(const std::optional<DbValue>& value) { return value ? ToInt64v(*value) : 0; }

}  // namespace quendal
