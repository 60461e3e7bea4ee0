// Numbered schema migration files, the table that records the applied ones,
// and running the pending ones in version order.
//
// A file counts when its name matches ^(\d{4})_([a-z0-9_]+)\.mysql\.sql$ :
// the four digits are its version, the rest its name. In its text
// "__PREFIX__" stands for the table prefix "qd_". Applied versions are rows
// of qd_schema_migrations; rows are only ever added.
//
// Every operation except ListSchemaMigrations, ParseMigrationFileName and
// SplitSchemaSQL works on the database it is given and fails with "无底层连接"
// when that database has no pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "platform/result.h"

namespace quendal {

struct SchemaMigrationMeta {
  int version = 0;
  std::string name;
  std::string dialect = "mysql";
  std::string filename;
  std::string path;  // the directory joined with the file name
  bool operator==(const SchemaMigrationMeta&) const = default;
};

struct SchemaMigrateStatus {
  int current = 0;  // the highest recorded version, 0 when none
  int target = 0;   // the highest file version, 0 when there is no file
  std::vector<SchemaMigrationMeta> pending;  // unrecorded files, by version
  std::vector<int> applied;                  // recorded versions, ascending
};

// Where the files and the install lock are; relative paths are taken from
// the working directory (the project root).
struct MigrationPaths {
  std::string dir = "migrations";
  std::string lock_file = "cache/install.lock";
};

// What one application run did: the versions applied in order, and the error
// that stopped it early (the versions before it stay applied).
struct AppliedMigrations {
  std::vector<int> versions;
  Status status;
};

// Version and name of a migration file name, or nothing when it does not
// match the pattern (version 0 does match here; the listing skips it).
std::optional<std::pair<int, std::string>> ParseMigrationFileName(std::string_view filename);

// The migration files by ascending version. Directories, names that do not
// match, version 0 and a version already taken by a name that sorts earlier
// are skipped. A missing directory gives no files and no error.
Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations(const MigrationPaths& paths = {});

// Creates the table, lists the files and reads the recorded versions.
Result<SchemaMigrateStatus> GetSchemaMigrateStatus(Database& db, const MigrationPaths& paths = {});

// At start: creates the table; when no
// version is recorded and the install lock exists, records every file as
// applied without running it and logs "[schema] baseline stamped to %d (%d files)".
Status EnsureSchemaMigrationsReady(Database& db, const MigrationPaths& paths = {});

// Records the files as applied now, in the given order, without running
// them. A version that is already recorded is left as it is.
Status StampSchemaMigrations(Database& db, const std::vector<SchemaMigrationMeta>& files);
// StampSchemaMigrations of every listed file (after the install script ran).
Status StampAllSchemaMigrations(Database& db, const MigrationPaths& paths = {});

// Runs the pending files in version order, one run at a time in the process:
// each file's text with "__PREFIX__" replaced by "qd_" goes through
// ExecSchemaSQL, then its version is recorded and "[schema] applied %04d_%s"
// logged. Stops at the first failure with "读取 %s: %w", "迁移 %04d (%s) 失败: %w"
// or "记录迁移 %04d 失败: %w"; the next run starts again at that file.
AppliedMigrations ApplyPendingSchemaMigrations(Database& db, const MigrationPaths& paths = {});

// The statements ExecSchemaSQL runs for a migration text: lines whose
// trimmed form begins with "--" are dropped, the rest is cut at every ";"
// (quotes and comments are not looked at, so a ";" inside a quoted text cuts
// there), and each piece is trimmed. Empty pieces and pieces that hold
// nothing but "--" comments (what follows the last ";" of a line such as
// "...; -- note") are left out.
std::vector<std::string> SplitSchemaSQL(std::string_view text);

// Runs the statements of SplitSchemaSQL(text) one by one, each by itself on
// the pool; the first error stops the run (earlier statements stay applied,
// no transaction surrounds them). An empty text does nothing.
Status ExecSchemaSQL(Database& db, std::string_view text);

}  // namespace quendal
