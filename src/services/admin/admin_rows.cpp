/*
 * Copies database rows into JSON by looping over the caller's columns and reading each one as an
 * integer or as text.
 */
#include "services/admin/admin_rows.h"

#include <string>

#include "infra/db/row_reader.h"

namespace quendal {

nlohmann::json AdminRowJSON(const DbRow& row, const AdminColumns& columns) {
  nlohmann::json out = nlohmann::json::object();
  for (const AdminColumn& c : columns) {
    const std::string key(c.name);
    if (c.kind == AdminColumnKind::kInt) {
      out[key] = RowInt(row, c.name);
    } else {
      out[key] = RowText(row, c.name);
    }
  }
  return out;
}

nlohmann::json AdminRowsJSON(const std::vector<DbRow>& rows, const AdminColumns& columns) {
  // Starting from an explicit array makes an empty result serialise as [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const DbRow& row : rows) out.push_back(AdminRowJSON(row, columns));
  return out;
}

}  // namespace quendal
