#include "infra/db/row_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace quendal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

const DbValue& NullValue() {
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
    if (v < (kMin + digit) / 10) return negative ? kMin : kMax;
    v = v * 10 - digit;
  }
  if (negative) return v;
  return v == kMin ? kMax : -v;
}

int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or past it does not fit.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

// The shortest digits that read back to the same number, in exponent form
// when the decimal exponent is below -4 or 6 and above.
std::string ShortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+06"
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(sci);

  std::string out;
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

int64_t ValueInt(const DbValue& value) {
  struct Visitor {
    int64_t operator()(std::monostate) const { return 0; }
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
    std::string operator()(double d) const { return ShortestFloat(d); }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(const DbTime& t) const { return std::to_string(t.unix_seconds); }
  };
  return std::visit(Visitor{}, value);
}

const DbValue& RowValue(const DbRow& row, std::string_view key) {
  const auto it = row.find(std::string(key));
  return it == row.end() ? NullValue() : it->second;
}

int64_t RowInt(const DbRow& row, std::string_view key) { return ValueInt(RowValue(row, key)); }

std::string RowText(const DbRow& row, std::string_view key) { return ValueText(RowValue(row, key)); }

bool RowBool(const DbRow& row, std::string_view key) { return RowInt(row, key) != 0; }

std::optional<int64_t> RowOptionalInt(const DbRow& row, std::string_view key) {
  const DbValue& v = RowValue(row, key);
  if (IsNull(v)) return std::nullopt;
  return ValueInt(v);
}

std::optional<std::string> RowOptionalText(const DbRow& row, std::string_view key) {
  const DbValue& v = RowValue(row, key);
  if (IsNull(v)) return std::nullopt;
  return ValueText(v);
}

}  // namespace quendal
