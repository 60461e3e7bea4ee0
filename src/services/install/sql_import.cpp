/*
 * Loads a MySQL schema script and records what became of each statement. The script is split into
 * statements, these are grouped by kind, and the groups run in dependency order until one fails.
 * The statements and the foreign key switch share one connection, because that switch belongs to
 * the session. Existence checks name the schema explicitly while the statements run as written, so
 * the connection's default database must be that same schema. Separate helpers tell whether the
 * schema already has users and drop its tables by prefix.
 */
#include "services/install/sql_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/file_util.h"
#include "infra/db/row_reader.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

constexpr std::string_view kQuoteCutset = "'\"`";

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Strips bytes of the set from both ends, in whatever order and number they occur; the result is a
// view into `s`.
std::string_view TrimCutset(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The search goes on behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty: an empty one matches everywhere and the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Moves the buffered statement to `out` on a single line and empties the buffer for the next one.
// Blank text, as between the semicolons of ";;", adds nothing. "CREATE\r\n  TABLE t" becomes
// "CREATE TABLE t", the form that the classifier's fixed prefixes rely on.
void FinishStatement(std::string& buffer, std::vector<std::string>& out) {
  std::string s(text::TrimSpace(buffer));
  buffer.clear();
  if (s.empty()) return;
  s = ReplaceAll(std::move(s), "\r\n", " ");
  s = ReplaceAll(std::move(s), "\n", " ");
  s = ReplaceAll(std::move(s), "\r", " ");
  std::string collapsed;
  collapsed.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  std::string_view done = text::TrimSpace(collapsed);
  if (!done.empty()) out.emplace_back(done);
}

}  // namespace

// A backtick inside the name is doubled, so it cannot end the quoting early: a`b becomes `a``b`.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

std::vector<std::string> SplitSQLStatements(std::string_view script) {
  std::vector<std::string> out;
  std::string buffer;
  bool in_line = false, in_block = false;
  char quote = 0;  // the byte that opened the literal, 0 outside one
  const std::size_t n = script.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = script[i];
    const char next = i + 1 < n ? script[i + 1] : '\0';
    const bool has_next = i + 1 < n;
    if (quote == 0 && !in_line && !in_block && c == '/' && has_next && next == '*') {
      in_block = true;
      ++i;
    } else if (in_block) {
      if (c == '*' && has_next && next == '/') {
        in_block = false;
        ++i;
      }
    } else if (quote == 0 && !in_line && c == '-' && has_next && next == '-') {
      in_line = true;  // the second hyphen is dropped as a comment byte
    } else if (in_line) {
      if (c == '\n') in_line = false;
    } else if (quote == 0 && (c == '\'' || c == '"' || c == '`')) {
      buffer += c;
      quote = c;
    } else if (quote != 0 && c == quote) {
      // Only the byte that opened the literal can close it; the other two quote characters inside
      // it are ordinary text. A doubled quote, as in 'it''s', closes the literal and at once opens
      // it again, with both bytes kept.
      buffer += c;
      // A quote directly behind a backslash, as in 'it\'s', does not close the literal.
      if (i == 0 || script[i - 1] != '\\') quote = 0;
    } else if (quote != 0) {
      buffer += c;
    } else if (c == ';') {
      FinishStatement(buffer, out);
    } else {
      buffer += c;
    }
  }
  // The last statement may lack its semicolon.
  FinishStatement(buffer, out);
  return out;
}

// Looks at the first words only, so it expects the splitter's output: no leading blanks or
// comments, and single spaces between words. Anything not listed, such as ALTER TABLE or CREATE
// TEMPORARY TABLE, is kOther.
SQLStatementKind ClassifySQLStatement(std::string_view statement) {
  const std::string lower = text::AsciiLower(statement);
  if (StartsWith(lower, "create table")) return SQLStatementKind::kCreateTable;
  if (StartsWith(lower, "create index") || StartsWith(lower, "create unique index")) {
    return SQLStatementKind::kCreateIndex;
  }
  if (StartsWith(lower, "insert")) return SQLStatementKind::kInsert;
  return SQLStatementKind::kOther;
}

// Gives the bare name, or "" when none can be read. For "CREATE TABLE IF NOT EXISTS `qd_users` (id
// INT)" it goes past "table", then past the 13 bytes of "if not exists", and takes what stands
// between the backticks. Lower-casing ASCII keeps the length, so an offset found in `lower` also
// fits `statement`.
std::string ExtractTableNameFromCreateTable(std::string_view statement) {
  const std::string lower = text::AsciiLower(statement);
  const std::size_t at = lower.find("table");
  if (at == std::string::npos) return "";
  std::string_view rest = text::TrimSpace(statement.substr(at + 5));
  if (StartsWith(text::AsciiLower(rest), "if not exists")) rest = text::TrimSpace(rest.substr(13));
  if (StartsWith(rest, "`")) {
    const std::size_t close = rest.find('`', 1);
    if (close == std::string_view::npos) return "";
    return std::string(rest.substr(1, close - 1));
  }
  // An unquoted name ends at a space or at the column list: "users(id INT)" gives "users".
  const std::size_t end = rest.find_first_of(" (");
  return std::string(TrimCutset(text::TrimSpace(rest.substr(0, end)), kQuoteCutset));
}

// From "CREATE INDEX i ON `qd_users` (`a`)" the text behind " on " loses its leading backtick, the
// first word is "qd_users`", and the last trim leaves "qd_users". The importer uses the result
// only as record text.
std::string ExtractTableNameFromIndex(std::string_view statement) {
  const std::string lower = text::AsciiLower(statement);
  const std::size_t at = lower.find(" on ");
  if (at == std::string::npos) return "";
  std::string_view rest = text::TrimSpace(statement.substr(at + 4));
  rest = TrimCutset(rest, "`");
  rest = TrimCutset(rest, "'");
  rest = TrimCutset(rest, "\"");
  // The first word, words being separated by white space.
  std::size_t start = 0;
  while (start < rest.size() && text::IsUnicodeSpace(static_cast<unsigned char>(rest[start]))) ++start;
  std::size_t end = start;
  while (end < rest.size() && !text::IsUnicodeSpace(static_cast<unsigned char>(rest[end]))) ++end;
  if (start == end) return "";
  return std::string(TrimCutset(rest.substr(start, end - start), kQuoteCutset));
}

// The limit counts bytes and leaves out the dots, so a shortened text is three bytes longer than
// the limit.
std::string SQLDisplayText(std::string_view statement) {
  if (statement.size() <= kSQLDisplayBytes) return std::string(statement);
  return std::string(statement.substr(0, kSQLDisplayBytes)) + "...";
}

// An empty name is an error rather than "no", so a caller cannot take a missing setting for a
// missing table. Both names are bound as parameters and need no quoting.
Result<bool> MysqlTableExists(DbConn& conn, std::string_view schema, std::string_view table) {
  if (schema.empty() || table.empty()) return Error{"database name or table name is empty"};
  auto count = conn.GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
      {std::string(schema), std::string(table)});
  if (!count.ok()) return count.error();
  return ValueInt(*count) >= 1;
}

Result<bool> SchemaHasUsers(DbConn& conn, std::string_view schema) {
  const std::string users = std::string(kInstallTablePrefix) + "users";
  Result<bool> exists = MysqlTableExists(conn, schema, users);
  // Passes on both a failed check and a plain "no". Counting rows in a table that does not exist
  // would be an error, while for the caller it simply means no users.
  if (!exists.ok() || !*exists) return exists;
  auto rows = conn.GetOnePrepared("SELECT COUNT(*) FROM " + QuoteIdentifier(schema) + "." + QuoteIdentifier(users));
  if (!rows.ok()) return rows.error();
  return ValueInt(*rows) >= 1;
}

// Drops the tables whose names start with `prefix`; an empty prefix selects every table. The list
// comes from `schema`, but the DROP uses bare names, so the connection must have that schema as
// its default database.
Status DropAllMySQLTables(DbConn& conn, std::string_view schema, std::string_view prefix) {
  if (schema.empty()) return Error{"database name is empty"};
  auto listed = conn.GetAllPrepared(
      "SELECT TABLE_NAME AS name FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?", {std::string(schema)});
  if (!listed.ok()) return Error{"failed to list tables: " + listed.error().message};
  std::vector<std::string> names;
  for (const DbRow& row : *listed) {
    std::string name = RowText(row, "name");
    // Compared here byte by byte, because in an SQL LIKE pattern the underscore of a prefix such
    // as "qd_" would match any character.
    if (!name.empty() && StartsWith(name, prefix)) names.push_back(std::move(name));
  }
  if (names.empty()) return Status::Ok();
  // With the checks off, a parent table can go before the tables that refer to it, so the list
  // needs no ordering. A failure is only logged; the drops are still tried.
  if (auto off = conn.Exec("SET FOREIGN_KEY_CHECKS=0"); !off.ok()) {
    log::Info("[install] warning: SET FOREIGN_KEY_CHECKS=0 failed: " + off.error().message);
  }
  Status result;
  for (const std::string& name : names) {
    if (auto dropped = conn.Exec("DROP TABLE IF EXISTS " + QuoteIdentifier(name)); !dropped.ok()) {
      log::Info("[install] failed to drop table " + name + ": " + dropped.error().message);
      result = Error{"failed to drop table " + name + ": " + dropped.error().message};
      // Leaves the loop instead of returning, so that the checks are switched on again below.
      // Tables dropped before the failure stay dropped.
      break;
    }
    log::Info("[install] dropped table: " + name);
  }
  if (auto on = conn.Exec("SET FOREIGN_KEY_CHECKS=1"); !on.ok()) {
    log::Info("[install] warning: SET FOREIGN_KEY_CHECKS=1 failed: " + on.error().message);
  }
  return result;
}

namespace {

// What a single statement needs from the whole import. It holds references, so the connection and
// the run must outlive it; records are appended in the order in which things happen.
struct RunContext {
  DbConn& conn;
  std::string_view schema;
  SQLImportRun& run;
  void Add(std::string record) { run.records.push_back(std::move(record)); }
  Status Stop(std::string message) { return Error{std::move(message)}; }
};

// Runs one statement (number `num`); an error stops the import.
Status RunStatement(RunContext& ctx, int num, const std::string& sql) {
  const SQLStatementKind kind = ClassifySQLStatement(sql);
  const std::string shown = SQLDisplayText(sql);
  const std::string tag = "[" + std::to_string(num) + "] ";
  const std::string n = std::to_string(num);
  std::string table;
  // A table that is already there is dropped together with its rows, so that the script's
  // definition replaces it. A failed check or drop does not stop the import here: the CREATE below
  // is still run and its result decides.
  if (kind == SQLStatementKind::kCreateTable) {
    table = ExtractTableNameFromCreateTable(sql);
    if (!table.empty()) {
      Result<bool> exists = MysqlTableExists(ctx.conn, ctx.schema, table);
      if (!exists.ok()) log::Info("Table " + table + " existence check failed: " + exists.error().message);
      if (exists.ok() && *exists) {
        log::Info("Table " + table + " already exists, dropping...");
        if (auto dropped = ctx.conn.Exec("DROP TABLE IF EXISTS " + QuoteIdentifier(table)); dropped.ok()) {
          log::Info("Dropped table: " + table);
          ctx.Add(tag + "✓ Dropped table: " + table);
        } else {
          log::Info("Failed to drop table " + table + ": " + dropped.error().message);
          ctx.Add(tag + "⚠ Drop table failed: " + table + " (error: " + dropped.error().message + ")");
        }
      }
    }
  }
  log::Info("开始执行SQL语句 [" + n + "]...");
  Result<int64_t> done = ctx.conn.Exec(sql);
  if (!done.ok()) {
    const std::string& err = done.error().message;
    const std::string lower = text::AsciiLower(err);
    auto log_failure = [&] {
      log::Info("========== SQL statement [" + n + "] failed ==========");
      log::Info("Error: " + err);
      log::Info("SQL: " + sql);
    };
    // The server's message decides, whatever the kind of statement: "Table 't' already exists",
    // "Duplicate key name 'i'" and "Duplicate entry '1' for key" all count as done, and the import
    // goes on. These tests must stay ahead of those by kind, which would stop it.
    if (Contains(lower, "already exists") || Contains(lower, "duplicate") ||
        (Contains(lower, "table") && Contains(lower, "exists"))) {
      ctx.Add(tag + "✓ Already exists: " + shown);
      return Status::Ok();
    }
    if (Contains(lower, "index") && Contains(lower, "exists")) {
      ctx.Add(tag + "✓ Index already exists: " + shown);
      return Status::Ok();
    }
    if (kind == SQLStatementKind::kCreateTable) {
      log_failure();
      ctx.Add(tag + "✗ Failed: " + shown + " (error: " + err + ")");
      return ctx.Stop("create table failed [" + n + "]: " + err + "\nSQL: " + shown);
    }
    // An index refused over a foreign key is recorded as a warning and the import continues; any
    // other index error ends it.
    if (kind == SQLStatementKind::kCreateIndex) {
      log::Info("Warning: CREATE INDEX [" + n + "] failed: " + err);
      log::Info("SQL: " + sql);
      if (Contains(lower, "foreign key")) {
        ctx.Add(tag + "⚠ Index creation failed (foreign key): " + shown + " (error: " + err + ")");
        return Status::Ok();
      }
      ctx.Add(tag + "✗ Failed: " + shown + " (error: " + err + ")");
      return ctx.Stop("create index failed [" + n + "]: " + err + "\nSQL: " + shown);
    }
    // Kept apart from the general failure only for its message, which adds the hint about creating
    // tables and indexes first.
    if (kind == SQLStatementKind::kInsert && Contains(lower, "foreign key")) {
      log::Info("Warning: INSERT [" + n + "] foreign key failed: " + err);
      log::Info("SQL: " + sql);
      ctx.Add(tag + "✗ Failed (foreign key): " + shown + " (error: " + err + ")");
      return ctx.Stop("INSERT failed (foreign key) [" + n + "]: " + err + "\nSQL: " + shown +
                      "\nEnsure referenced tables and indexes are created first");
    }
    log_failure();
    ctx.Add(tag + "✗ Failed: " + shown + " (error: " + err + ")");
    return ctx.Stop("SQL execution failed [" + n + "]: " + err + "\nSQL: " + shown);
  }
  // A successful CREATE is checked again in the information schema. The OK record is written
  // before that check, so a failed check leaves two records with the same number. "<nil>" stands
  // for a query that worked but did not find the table.
  if (kind == SQLStatementKind::kCreateTable && !table.empty()) {
    const std::string record = tag + "✓ OK: CREATE TABLE " + table;
    ctx.Add(record);
    log::Info("SQL record: " + record);
    Result<bool> exists = MysqlTableExists(ctx.conn, ctx.schema, table);
    if (exists.ok() && *exists) {
      log::Info("Table " + table + " created and verified");
      return Status::Ok();
    }
    const std::string why = exists.ok() ? "<nil>" : exists.error().message;
    log::Info("Table " + table + " verification failed: " + why);
    ctx.Add(tag + "✗ Verification failed: table " + table + " not found after create (error: " + why + ")");
    return ctx.Stop("table " + table + " verification failed [" + n + "]\nSQL: " + shown + "\nError: " + why);
  }
  if (kind == SQLStatementKind::kCreateIndex) {
    if (std::string on = ExtractTableNameFromIndex(sql); !on.empty()) {
      ctx.Add(tag + "✓ OK: CREATE INDEX ON " + on);
      return Status::Ok();
    }
  }
  // Also reached by a CREATE TABLE or CREATE INDEX whose table name could not be read; such a
  // table was neither dropped beforehand nor verified.
  ctx.Add(tag + "✓ OK: " + shown);
  return Status::Ok();
}

}  // namespace

SQLImportRun InitDatabaseWithRecords(DbConn& conn, std::string_view schema, const std::string& path) {
  SQLImportRun run;
  log::Info("========== 开始读取SQL文件 ==========");
  log::Info("SQL文件路径: " + path);
  struct stat st {};
  // Only a missing file is answered here; other stat failures fall through to the read, which
  // reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Info("SQL file not found: " + path);
    run.status = Error{"SQL file not found (" + path + ")"};
    run.script_found = false;
    return run;
  }
  Result<std::string> script = ReadWholeFile(path);
  if (!script.ok()) {
    log::Info("Failed to read SQL file: " + script.error().message);
    run.status = Error{"failed to read SQL script (" + path + "): " + script.error().message};
    run.script_found = false;
    return run;
  }
  log::Info("SQL文件读取成功，文件大小: " + std::to_string(script->size()) + " 字节");
  log::Info("SQL内容长度: " + std::to_string(script->size()) + " 字符");
  const std::vector<std::string> statements = SplitSQLStatements(*script);
  log::Info("SQL文件分割完成，共识别到 " + std::to_string(statements.size()) + " 条SQL语句");
  // A script with nothing but comments and blanks ends here too, and counts as not found, just
  // like a missing or unreadable one. The database has not been touched yet.
  if (statements.empty()) {
    log::Info("Warning: no SQL statements found");
    run.status = Error{"SQL file is empty or invalid (" + path + ")"};
    run.script_found = false;
    return run;
  }

  // The groups hold pointers into `statements`, which must stay unchanged until the loop below is
  // done. Within a group the script's order is kept.
  std::vector<const std::string*> tables, indexes, others, inserts;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::string& s = statements[i];
    switch (ClassifySQLStatement(s)) {
      case SQLStatementKind::kCreateTable:
        if (std::string name = ExtractTableNameFromCreateTable(s); !name.empty()) {
          log::Info("识别到CREATE TABLE语句 [" + std::to_string(i + 1) + "]: " + name);
        }
        tables.push_back(&s);
        break;
      case SQLStatementKind::kCreateIndex: indexes.push_back(&s); break;
      case SQLStatementKind::kInsert: inserts.push_back(&s); break;
      case SQLStatementKind::kOther: others.push_back(&s); break;
    }
  }
  log::Info("MySQL SQL语句排序完成: CREATE TABLE=" + std::to_string(tables.size()) +
            ", CREATE INDEX=" + std::to_string(indexes.size()) + ", 其他=" + std::to_string(others.size()) +
            ", INSERT=" + std::to_string(inserts.size()));

  if (auto off = conn.Exec("SET FOREIGN_KEY_CHECKS=0"); off.ok()) {
    log::Info("MySQL foreign key checks disabled for import");
  } else {
    log::Info("Warning: SET FOREIGN_KEY_CHECKS=0 failed: " + off.error().message);
  }
  RunContext ctx{conn, schema, run};
  int num = 0;
  // Tables come first because indexes and rows need them, and rows come last. A script "INSERT
  // INTO a …; CREATE TABLE a …" thus runs the CREATE as number 1 and the INSERT as number 2, so
  // record numbers follow this order and not the script's.
  for (const auto* list : {&tables, &indexes, &others, &inserts}) {
    for (const std::string* s : *list) {
      const std::string_view sql = text::TrimSpace(*s);
      if (sql.empty() || StartsWith(sql, "--") || StartsWith(sql, "/*")) continue;
      // Stores the outcome in the run itself. This break leaves only the current group; the test
      // after the inner loop ends the others.
      if (run.status = RunStatement(ctx, ++num, std::string(sql)); !run.status) break;
    }
    if (!run.status) break;
  }
  // Reached after a failure as well, so the session does not keep its checks off. A failure here
  // is logged and leaves the import's status as it was.
  if (auto on = conn.Exec("SET FOREIGN_KEY_CHECKS=1"); !on.ok()) {
    log::Info("Warning: SET FOREIGN_KEY_CHECKS=1 failed: " + on.error().message);
  }
  // The records made up to the failing statement go back to the caller with the error.
  if (!run.status) return run;
  log::Info("========== SQL执行完成 ==========");
  log::Info("数据库类型: MySQL");
  log::Info("SQL执行记录总数: " + std::to_string(run.records.size()));
  return run;
}

}  // namespace quendal
