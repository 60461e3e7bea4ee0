// Arguments of a prepared statement, one per "?" placeholder.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "infra/db/db_value.h"
#include "platform/text/ascii_text.h"

namespace quendal {

// One argument value. Built implicitly from the usual C++ values, so that a
// call reads `db->GetRowPrepared("SELECT ... WHERE id = ? AND name = ?", {id, name})`:
//   nullptr, std::nullopt   -> NULL
//   bool                    -> a boolean (sent as TINYINT 0 or 1)
//   signed integers         -> int64
//   unsigned integers       -> uint64
//   float, double           -> double
//   text (char*, string, string_view) -> text, made valid UTF-8
//   DbBytes                 -> binary bytes
//   std::optional<T>        -> NULL when empty, else the value
class DbArg {
 public:
  using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string, DbBytes, bool>;

  DbArg() = default;
  DbArg(std::nullptr_t) {}      // NOLINT: implicit by design
  DbArg(std::nullopt_t) {}      // NOLINT
  DbArg(std::monostate) {}      // NOLINT
  DbArg(bool b) : value_(b) {}  // NOLINT

  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  DbArg(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(n);
    } else {
      value_ = static_cast<uint64_t>(n);
    }
  }

  template <std::floating_point T>
  DbArg(T d) : value_(static_cast<double>(d)) {}  // NOLINT

  // Text is made valid UTF-8 (U+FFFD for each stray byte) on its way in:
  // text from clients reaches utf8mb4 columns, which refuse malformed text
  // and would fail the whole statement. Bytes that are not text go as DbBytes.
  DbArg(const char* s) : DbArg(std::string(s ? s : "")) {}  // NOLINT
  DbArg(std::string s) {                                     // NOLINT
    text::MakeValidUtf8(s);
    value_ = std::move(s);
  }
  DbArg(std::string_view s) : DbArg(std::string(s)) {}  // NOLINT
  DbArg(DbBytes b) : value_(std::move(b)) {}                 // NOLINT

  template <class T>
  DbArg(const std::optional<T>& o) {  // NOLINT
    if (o) *this = DbArg(*o);
  }

  const Value& value() const { return value_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }

 private:
  Value value_;
};

using DbArgs = std::vector<DbArg>;

}  // namespace quendal
