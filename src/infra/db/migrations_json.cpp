/*
 * Copies migration metadata and schema status into JSON objects, with the status form reusing the
 * metadata form for each pending entry.
 */
#include "infra/db/migrations_json.h"

namespace quendal {

nlohmann::json SchemaMigrationMetaJson(const SchemaMigrationMeta& meta) {
  return nlohmann::json{
      {"version", meta.version}, {"name", meta.name}, {"dialect", meta.dialect}, {"filename", meta.filename}};
}

nlohmann::json SchemaMigrateStatusJson(const SchemaMigrateStatus& status) {
  // The first push_back turns this null into an array, so no separate array setup is needed.
  nlohmann::json pending = nullptr;
  for (const auto& m : status.pending) pending.push_back(SchemaMigrationMetaJson(m));
  nlohmann::json applied = nullptr;
  for (int v : status.applied) applied.push_back(v);
  return nlohmann::json{{"schema_current", status.current},
                        {"schema_target", status.target},
                        {"pending", pending},
                        {"applied", applied}};
}

}  // namespace quendal
