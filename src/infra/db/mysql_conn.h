// One client connection to the MySQL server (MariaDB Connector/C), used by
// one thread at a time. The pool owns these; callers use DbConn leases.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/db/db_arg.h"
#include "infra/db/db_value.h"
#include "platform/result.h"

struct st_mysql;       // MYSQL of <mysql.h>
struct st_mysql_stmt;  // MYSQL_STMT of <mysql.h>

namespace quendal {

// Where and how to connect; every field is handed to the client library as
// a setting of its own (never pasted into one connection text).
struct DbEndpoint {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: no default database
  std::string charset = "utf8mb4";
  std::string collation = "utf8mb4_unicode_ci";
  unsigned connect_timeout_seconds = 5;
};

// A result in server order: column names and the rows' values by position.
struct DbResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<DbValue>> rows;
};

// What a statement that returns no rows reports.
struct DbExecResult {
  uint64_t affected_rows = 0;
  uint64_t insert_id = 0;
};

// Everything a statement gave back.
struct DbOutcome {
  DbResultSet result;  // empty without a result set
  DbExecResult exec;
};

// How many prepared statements one connection keeps for reuse. The server
// counts every connection's statements against one limit of its own
// (max_prepared_stmt_count, 16382 by default), which this times the pool's
// largest size stays well under.
inline constexpr std::size_t kStatementCacheSize = 64;

// The server's "Prepared statement needs to be re-prepared": a table under a
// cached statement changed beyond what the server re-prepares by itself.
inline constexpr unsigned kErrNeedReprepare = 1615;

class MysqlConn {
 public:
  // Connects over TCP, then sets the character set with its collation and
  // the session time zone to this process's current local UTC offset, so
  // that TIMESTAMP values and NOW() are exchanged in the local zone.
  static Result<std::unique_ptr<MysqlConn>> Open(const DbEndpoint& endpoint);

  ~MysqlConn();
  MysqlConn(const MysqlConn&) = delete;
  MysqlConn& operator=(const MysqlConn&) = delete;

  // Prepares `sql` on the server, binds `args` to its "?" placeholders and
  // executes it. Every row of a result is read; at most `keep_rows` of them
  // are converted and kept.
  //
  // The prepared statement is kept, by its SQL text, for the next run of the
  // same text on this connection (at most kStatementCacheSize, the least
  // recently used going first), so a statement costs one round trip instead
  // of three. A statement whose run failed is closed rather than kept; one
  // the server asks to re-prepare, or a read whose table changed its columns
  // since it was prepared, is prepared again and run once more.
  Result<DbOutcome> RunPrepared(std::string_view sql, const DbArgs& args,
                                size_t keep_rows = SIZE_MAX);

  // How many prepared statements this connection holds.
  std::size_t cached_statements() const { return statements_.size(); }

  // Sends one statement as text, without arguments; any rows it returns are
  // read and dropped.
  Result<DbExecResult> RunText(std::string_view sql);

  Status Ping();

  // True once an error showed that the connection is gone or out of step
  // with the server; such a connection is never used again.
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // For a connection that sat idle: false when the server has closed it or
  // sent something unasked (an idle connection never receives anything).
  bool LooksAlive() const;

  // The server's id for this connection (CONNECTION_ID()).
  uint64_t thread_id() const;

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  explicit MysqlConn(st_mysql* mysql);

  struct CachedStatement {
    st_mysql_stmt* stmt = nullptr;
    uint64_t last_used = 0;
  };

  // The cached statement of `sql`, prepared now when there is none (evicting
  // the least recently used one when the cache is full).
  Result<st_mysql_stmt*> Statement(std::string_view sql);
  // Closes the cached statement of `sql` and forgets it.
  void DropStatement(std::string_view sql);
  // One run of a prepared statement; leaves it ready for the next when it
  // succeeds. `reprepare` is set when the server asked for a new prepare.
  Result<DbOutcome> Execute(st_mysql_stmt* st, const DbArgs& args, size_t keep_rows, bool& reprepare);

  // The error of the last call on the connection, marking it broken when the
  // error code says the connection is lost.
  Error LastError();
  Error ErrorFrom(unsigned code, const char* sqlstate, const char* message);

  st_mysql* mysql_;
  std::unordered_map<std::string, CachedStatement> statements_;
  uint64_t uses_ = 0;
  bool broken_ = false;
  std::chrono::steady_clock::time_point opened_at_;
};

// True for error codes after which a connection must not be reused: every
// client-side error (lost or gone server, protocol out of step) but a kept
// statement's changed result columns, and the server errors that end the
// connection (killed, shutdown, network errors).
bool IsConnectionLostError(unsigned code);

// "Error 1062 (23000): Duplicate entry ..." for server errors; the plain
// message for errors raised by the client library.
std::string FormatMysqlError(unsigned code, std::string_view sqlstate, std::string_view message);

// "+08:00": the local zone's UTC offset at the given Unix time.
std::string LocalUtcOffsetText(int64_t unix_seconds);

}  // namespace quendal
