// One column value of a database row, as the database layer hands it out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace quendal {

// Raw bytes of a binary column.
struct DbBytes {
  std::string data;
  bool operator==(const DbBytes&) const = default;
};

// A DATETIME or TIMESTAMP value, read in the server's local time zone.
struct DbTime {
  int64_t unix_seconds = 0;
  bool operator==(const DbTime&) const = default;
};

// NULL is std::monostate. Text, decimal and other byte-valued columns come
// back as std::string, integer columns as int64_t (uint64_t only beyond the
// int64 range), FLOAT and DOUBLE columns as double.
using DbValue = std::variant<std::monostate, std::string, DbBytes, int64_t, uint64_t, double, bool, DbTime>;

// A row: column name to value; of two same-named columns the later wins.
using DbRow = std::map<std::string, DbValue>;

inline bool IsNull(const DbValue& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace quendal
