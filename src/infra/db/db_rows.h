// The small rules that shape statements and results of the query operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "infra/db/db_value.h"
#include "infra/db/mysql_conn.h"

namespace quendal {

// True when `sql` holds the word LIMIT in any letter case, as a whole word
// (not part of a longer name such as "limits" or "no_limit").
bool ContainsLimitWord(std::string_view sql);

// The statement that GetRowPrepared sends: `sql` trimmed, with " LIMIT 1"
// appended unless it already holds a LIMIT anywhere (also in a subquery or a
// quoted text, which then leaves the statement as it is).
std::string WithRowLimit(std::string_view sql);

// Rows as maps from column name to value; of two columns with one name the
// later one in the select list wins.
std::vector<DbRow> ToRowMaps(DbResultSet&& result);

}  // namespace quendal
