// JSON form of the schema state, as the administrator's schema page sends it.
#pragma once

#include <nlohmann/json.hpp>

#include "infra/db/migrations.h"

namespace quendal {

// {"version", "name", "dialect", "filename"}; the path is not written.
nlohmann::json SchemaMigrationMetaJson(const SchemaMigrationMeta& meta);

// {"schema_current", "schema_target", "pending", "applied"}; an empty list
// is written as null.
nlohmann::json SchemaMigrateStatusJson(const SchemaMigrateStatus& status);

}  // namespace quendal
