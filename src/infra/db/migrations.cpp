/*
 * Brings a database schema up to date from numbered SQL files. A run lists the files, compares
 * their versions with the rows of the record table, then executes each missing file and records
 * it. Stamping writes the same rows without executing anything, for a schema that is already
 * complete. DDL goes directly to the pool while rows are read and written through the Database, so
 * both are looked up first. The table is created before it is read or stamped, and a process-wide
 * mutex keeps two apply runs apart.
 */
#include "infra/db/migrations.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "infra/db/database.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoPool = "无底层连接";
constexpr std::string_view kSuffix = ".mysql.sql";

// The primary key on `version` makes a second insert of a version fail, which Stamp relies on.
constexpr const char* kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS `qd_schema_migrations` ("
    "`version` INT(10) UNSIGNED NOT NULL,"
    "`name` VARCHAR(128) NOT NULL DEFAULT '',"
    "`applied_at` INT(10) UNSIGNED NOT NULL DEFAULT 0,"
    "PRIMARY KEY (`version`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// Pads 7 to "0007"; a number longer than four digits is written in full, and the buffer fits any
// 32-bit int.
std::string Pad4(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

// The handle and its pool, or the error that says which one is missing.
struct Handles {
  // Borrowed from the caller, whereas the shared pool pointer keeps the pool alive for the whole
  // operation.
  Database* db = nullptr;
  std::shared_ptr<DbPool> pool;
};

Result<Handles> CurrentHandles(Database& db) {
  Handles h;
  h.db = &db;
  h.pool = db.Pool();
  if (!h.pool) return Error{kNoPool};
  return h;
}

// IF NOT EXISTS makes this repeatable, so several operations can call it first.
Status EnsureTable(const Handles& h) {
  auto r = h.pool->Exec(kCreateMigrationsTable);
  if (!r) return r.error();
  return Status::Ok();
}

Result<std::vector<int>> RecordedVersions(Database& db) {
  auto rows = db.GetAllPrepared("SELECT version FROM qd_schema_migrations ORDER BY version ASC");
  if (!rows) return rows.error();
  std::vector<int> out;
  out.reserve(rows->size());
  for (const DbRow& row : *rows) {
    const int64_t v = RowInt(row, "version");
    // The column is unsigned and can hold 4294967295, above the int maximum of 2147483647; such a
    // value is clamped rather than wrapped to a negative version.
    out.push_back(static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max())));
  }
  return out;
}

// The table is created first because the SELECT would fail on a new database.
Result<SchemaMigrateStatus> StatusOf(const Handles& h, const MigrationPaths& paths) {
  if (Status st = EnsureTable(h); !st) return st.error();
  auto files = ListSchemaMigrations(paths);
  if (!files) return files.error();
  auto recorded = RecordedVersions(*h.db);
  if (!recorded) return recorded.error();

  SchemaMigrateStatus status;
  status.applied = std::move(*recorded);
  std::set<int> done(status.applied.begin(), status.applied.end());
  if (!status.applied.empty()) status.current = *std::max_element(status.applied.begin(), status.applied.end());
  for (const auto& f : *files) {
    status.target = std::max(status.target, f.version);
    // Pending is decided by membership, not by comparing with `current`: with 1 and 3 recorded, a
    // file of version 2 is still pending.
    if (!done.count(f.version)) status.pending.push_back(f);
  }
  return status;
}

// All rows of one call share a timestamp. There is no transaction, so rows written before a
// failure stay, and a repeated call passes over them.
Status Stamp(const Handles& h, const std::vector<SchemaMigrationMeta>& files) {
  if (Status st = EnsureTable(h); !st) return st;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& f : files) {
    auto r = h.db->InsertPrepared("INSERT INTO qd_schema_migrations (version, name, applied_at) VALUES (?, ?, ?)",
                                  {f.version, f.name, now});
    if (r) continue;
    std::string lower = r.error().message;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Duplicate keys are recognised by the error text, lowercased so that letter case does not
    // matter; any other error ends the stamping.
    if (lower.find("duplicate") != std::string::npos || lower.find("unique") != std::string::npos) continue;
    return r.error();
  }
  return Status::Ok();
}

// Blank lines count as comment, so an empty piece gives true. At the last line `end` is the size
// and `start` moves one past it, which ends the loop.
bool IsCommentOnly(std::string_view piece) {
  size_t start = 0;
  while (start <= piece.size()) {
    size_t end = piece.find('\n', start);
    if (end == std::string_view::npos) end = piece.size();
    std::string_view line = text::TrimSpace(piece.substr(start, end - start));
    if (!line.empty() && line.substr(0, 2) != "--") return false;
    start = end + 1;
  }
  return true;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path + ": " + std::strerror(errno)};
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only the input stream is tested: inserting an empty file sets the fail bit on `buf`, and an
  // empty file is a valid result here.
  if (in.bad()) return Error{"read " + path + ": " + std::strerror(errno)};
  return buf.str();
}

// The search resumes after the inserted text, so a replacement containing `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Holds back other threads of this process only; a second process can still apply at the same
// time.
std::mutex& ApplyLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// For "0012_add_x.mysql.sql" the digits build up 0, 0, 1, 12, and the name is the 20 - 5 - 10 = 5
// characters "add_x".
std::optional<std::pair<int, std::string>> ParseMigrationFileName(std::string_view n) {
  // The shortest match has 4 + 1 + 1 + 10 = 16 characters, so the indexing and substr calls below
  // stay in range.
  if (n.size() < 4 + 1 + 1 + kSuffix.size()) return std::nullopt;
  int version = 0;
  for (int i = 0; i < 4; ++i) {
    if (n[i] < '0' || n[i] > '9') return std::nullopt;
    version = version * 10 + (n[i] - '0');
  }
  if (n[4] != '_') return std::nullopt;
  if (n.substr(n.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  std::string_view name = n.substr(5, n.size() - 5 - kSuffix.size());
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::make_pair(version, std::string(name));
}

Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations(const MigrationPaths& paths) {
  std::error_code ec;
  fs::directory_iterator it(paths.dir, ec);
  if (ec) {
    // A missing directory means no migrations; any other failure to open it is an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<SchemaMigrationMeta>{};
    return Error{"open " + paths.dir + ": " + ec.message()};
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    bool dir = it->is_directory(type_ec);
    entries.emplace_back(it->path().filename().string(), dir);
  }
  // A failed increment sets `ec` and turns the iterator into the end, so the loop stops and the
  // error is reported here instead of a partial list.
  if (ec) return Error{"readdir " + paths.dir + ": " + ec.message()};
  // Directory order is unspecified; sorting by name fixes which file wins a shared version, so
  // 0003_a is taken before 0003_b.
  std::sort(entries.begin(), entries.end());

  std::vector<SchemaMigrationMeta> out;
  std::set<int> seen;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) continue;
    auto parsed = ParseMigrationFileName(name);
    // Version 0 is left out because `current` and `target` use 0 for "none".
    if (!parsed || parsed->first == 0) continue;
    if (!seen.insert(parsed->first).second) continue;
    SchemaMigrationMeta meta;
    meta.version = parsed->first;
    meta.name = parsed->second;
    meta.filename = name;
    meta.path = (fs::path(paths.dir) / name).string();
    out.push_back(std::move(meta));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.version < b.version; });
  return out;
}

Result<SchemaMigrateStatus> GetSchemaMigrateStatus(Database& db, const MigrationPaths& paths) {
  auto h = CurrentHandles(db);
  if (!h) return h.error();
  return StatusOf(*h, paths);
}

Status EnsureSchemaMigrationsReady(Database& db, const MigrationPaths& paths) {
  auto h = CurrentHandles(db);
  if (!h) return h.error();
  if (Status st = EnsureTable(*h); !st) return st;
  auto recorded = RecordedVersions(*h->db);
  if (!recorded) return recorded.error();
  std::error_code ec;
  // Stamping needs both an empty table and the lock file. Once rows exist, later starts return
  // here, and a failed existence check counts as no lock file.
  if (!recorded->empty() || !fs::exists(paths.lock_file, ec)) return Status::Ok();

  auto files = ListSchemaMigrations(paths);
  if (!files) return files.error();
  if (files->empty()) return Status::Ok();
  if (Status st = Stamp(*h, *files); !st) return st;
  // The list is sorted and not empty at this point, so back() holds the highest version.
  log::Info("[schema] baseline stamped to " + std::to_string(files->back().version) + " (" +
            std::to_string(files->size()) + " files)");
  return Status::Ok();
}

Status StampSchemaMigrations(Database& db, const std::vector<SchemaMigrationMeta>& files) {
  auto h = CurrentHandles(db);
  if (!h) return h.error();
  return Stamp(*h, files);
}

Status StampAllSchemaMigrations(Database& db, const MigrationPaths& paths) {
  auto h = CurrentHandles(db);
  if (!h) return h.error();
  auto files = ListSchemaMigrations(paths);
  if (!files) return files.error();
  return Stamp(*h, *files);
}

AppliedMigrations ApplyPendingSchemaMigrations(Database& db, const MigrationPaths& paths) {
  // Taken before the status is read: a second caller then sees the rows of the first run and does
  // not execute the same files again.
  std::lock_guard<std::mutex> lock(ApplyLock());
  AppliedMigrations out;
  auto h = CurrentHandles(db);
  if (!h) {
    out.status = h.error();
    return out;
  }
  auto status = StatusOf(*h, paths);
  if (!status) {
    out.status = status.error();
    return out;
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& f : status->pending) {
    auto text = ReadWholeFile(f.path);
    if (!text) {
      out.status = Error{"读取 " + f.filename + ": " + text.error().message};
      return out;
    }
    ReplaceAll(*text, "__PREFIX__", "qd_");
    // The version is recorded only after every statement succeeded. If the third statement fails,
    // the first two stay in effect and the next run repeats the file from its start, so its
    // statements should tolerate being run twice.
    if (Status st = ExecSchemaSQL(db, *text); !st) {
      out.status = Error{"迁移 " + Pad4(f.version) + " (" + f.name + ") 失败: " + st.error().message};
      return out;
    }
    auto rec = h->db->InsertPrepared(
        "INSERT INTO qd_schema_migrations (version, name, applied_at) VALUES (?, ?, ?)", {f.version, f.name, now});
    // Unlike Stamp, a duplicate is an error here: it means the version was recorded after the
    // status was read.
    if (!rec) {
      out.status = Error{"记录迁移 " + Pad4(f.version) + " 失败: " + rec.error().message};
      return out;
    }
    out.versions.push_back(f.version);
    log::Info("[schema] applied " + Pad4(f.version) + "_" + f.name);
  }
  return out;
}

// Example: "-- x", "CREATE TABLE a (b INT);" and "DROP TABLE c; -- note" on three lines. The first
// line is dropped, cutting at ";" gives three pieces, and the last, "-- note", is left out, so two
// statements remain.
std::vector<std::string> SplitSchemaSQL(std::string_view input) {
  std::vector<std::string> out;
  std::string_view trimmed = text::TrimSpace(input);
  if (trimmed.empty()) return out;

  std::string kept;
  size_t start = 0;
  bool first = true;
  while (start <= trimmed.size()) {
    size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = trimmed.substr(start, end - start);
    // Comment lines go before the cutting, so a ";" inside one does not split anything.
    if (text::TrimSpace(line).substr(0, 2) != "--") {
      if (!first) kept += '\n';
      kept.append(line);
      first = false;
    }
    start = end + 1;
  }
  // `body` points into `kept`, which must not change from here on; the results are copies.
  std::string_view body = text::TrimSpace(kept);

  size_t pos = 0;
  while (pos <= body.size()) {
    size_t semi = body.find(';', pos);
    // Text after the last ";" still counts as a statement, so the final one may lack its
    // semicolon.
    if (semi == std::string_view::npos) semi = body.size();
    std::string_view piece = text::TrimSpace(body.substr(pos, semi - pos));
    if (!piece.empty() && !IsCommentOnly(piece)) out.emplace_back(piece);
    pos = semi + 1;
  }
  return out;
}

Status ExecSchemaSQL(Database& db, std::string_view text) {
  std::vector<std::string> statements = SplitSchemaSQL(text);
  // Tested before the pool is looked up, so a text without statements succeeds even when there is
  // no pool.
  if (statements.empty()) return Status::Ok();
  auto h = CurrentHandles(db);
  if (!h) return h.error();
  for (const std::string& stmt : statements) {
    // Each statement may run on a different connection, so session state such as SET variables or
    // temporary tables may not reach the next one.
    auto r = h->pool->Exec(stmt);
    if (!r) return r.error();
  }
  return Status::Ok();
}

}  // namespace quendal
