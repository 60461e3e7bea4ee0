// The schema import of the setup wizard: ./install/database.sql cut into
// statements, sorted into a run order (tables, indexes, other statements,
// rows) and run one by one on one held connection, after every table of the
// installation's prefix has been dropped from the schema. Each statement
// leaves a short record for the wizard to show.
//
// Table names read from the catalogue or from the script are written into
// statements between backticks with every backtick doubled (QuoteIdentifier),
// so no name can end the identifier and add SQL of its own.
//
// Thread-safety: stateless; the caller serialises imports (install_run.h).
// Every log line goes to standard error whatever app.debug says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/db_pool.h"
#include "platform/result.h"

namespace quendal {

inline constexpr char kInstallSQLPath[] = "./install/database.sql";
inline constexpr char kInstallTablePrefix[] = "qd_";
// Records and error texts show a statement's first bytes only.
inline constexpr std::size_t kSQLDisplayBytes = 100;

// `name` between backticks, each backtick in it doubled.
std::string QuoteIdentifier(std::string_view name);

// The statements of a script in script order: comments ("--" to the end of
// the line, "/* … */") removed outside quoted texts, cut at every ";" outside
// quoted texts, line breaks turned into spaces, runs of spaces collapsed and
// both ends trimmed; empty statements left out. A quote preceded by a
// backslash never closes its literal. Never fails.
std::vector<std::string> SplitSQLStatements(std::string_view script);

enum class SQLStatementKind { kCreateTable, kCreateIndex, kInsert, kOther };
SQLStatementKind ClassifySQLStatement(std::string_view statement);

// The table a CREATE TABLE names (the first backticked part of a qualified
// name), or "" when it cannot be read.
std::string ExtractTableNameFromCreateTable(std::string_view statement);
// The table a CREATE INDEX is built on: the first word after " on ", quotes
// stripped; "" when there is none.
std::string ExtractTableNameFromIndex(std::string_view statement);

// The statement, or its first kSQLDisplayBytes bytes and "...".
std::string SQLDisplayText(std::string_view statement);

// True when the schema holds a table of that name. Error "database name or
// table name is empty", or the query's error.
Result<bool> MysqlTableExists(DbConn& conn, std::string_view schema, std::string_view table);

// True when the schema's qd_users table exists and holds at least one row:
// such a schema belongs to an installation and is never reset by the wizard.
Result<bool> SchemaHasUsers(DbConn& conn, std::string_view schema);

// Drops every table of `schema` whose name begins with `prefix` (compared
// byte for byte), with foreign-key checks off meanwhile. Errors: "database
// name is empty", "failed to list tables: …", "failed to drop table …: …".
Status DropAllMySQLTables(DbConn& conn, std::string_view schema, std::string_view prefix);

// What a script run leaves: its records, and the error that stopped it.
// `script_found` is false when the script was missing, unreadable or held no
// statement (the wizard then shows no records at all).
struct SQLImportRun {
  std::vector<std::string> records;
  Status status;
  bool script_found = true;
};

// Runs the script at `path` on `conn` in run order (see the header comment).
SQLImportRun InitDatabaseWithRecords(DbConn& conn, std::string_view schema, const std::string& path = kInstallSQLPath);

}  // namespace quendal
