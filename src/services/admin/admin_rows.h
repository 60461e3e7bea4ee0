// Rows of the console's lists as template values: each list names its
// columns and how each is read (row_reader's rules), so a list hands on
// exactly the columns it names and nothing a query may add.
//
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "infra/db/db_value.h"

namespace quendal {

enum class AdminColumnKind { kInt, kText };

struct AdminColumn {
  std::string_view name;
  AdminColumnKind kind = AdminColumnKind::kInt;
};

using AdminColumns = std::vector<AdminColumn>;

// The row as an object of the named columns.
nlohmann::json AdminRowJSON(const DbRow& row, const AdminColumns& columns);
// Every row so, in order.
nlohmann::json AdminRowsJSON(const std::vector<DbRow>& rows, const AdminColumns& columns);

}  // namespace quendal
