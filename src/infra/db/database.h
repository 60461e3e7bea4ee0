// The only path to MySQL: the Database interface, its MySQL implementation
// over the connection pool, and the process-wide handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/db_arg.h"
#include "infra/db/db_pool.h"
#include "infra/db/db_value.h"
#include "platform/result.h"

namespace quendal {

// The pool of a connection opened by OpenMySQL, for checks and tools.
inline constexpr int kProbePoolMaxOpen = 5;
inline constexpr int kProbePoolMaxIdle = 2;
inline constexpr std::chrono::seconds kProbePoolConnLifetime{60};
// The process-wide pool of InitDB, where the settings name no limits.
inline constexpr int kDefaultMaxOpenConns = 30;
inline constexpr int kDefaultMaxIdleConns = 10;
inline constexpr std::chrono::seconds kPoolConnLifetime{300};
inline constexpr std::chrono::seconds kPoolConnIdleTime{60};
inline constexpr int kConnectTimeoutSeconds = 5;

// Connection settings, as the configuration's database section holds them.
// Start-up maps Config.database onto this.
struct DbSettings {
  std::string host;       // "127.0.0.1" when blank
  std::string port;       // text; "3306" when blank
  std::string user;
  std::string password;
  std::string name;       // the schema
  std::string charset;    // "utf8mb4" when blank
  std::string collation;  // "utf8mb4_unicode_ci" when blank
  int64_t max_open_conns = 0;  // InitDB: kDefaultMaxOpenConns when 0 or below
  int64_t max_idle_conns = 0;  // InitDB: kDefaultMaxIdleConns when 0 or below
};

// Every operation takes one statement with "?" placeholders and its
// arguments in order, and runs without a time limit of its own. Rows are maps
// from column name (an AS alias when given) to value, with bytes turned into
// text. Errors are the MySQL client's messages.
class Database {
 public:
  virtual ~Database() = default;

  // Closes the pool.
  virtual Status Close() = 0;
  // Same as UpdatePrepared.
  virtual Result<int64_t> DeletePrepared(std::string_view sql, const DbArgs& args = {}) = 0;
  // Every row in server order; no row gives an empty list.
  virtual Result<std::vector<DbRow>> GetAllPrepared(std::string_view sql, const DbArgs& args = {}) = 0;
  // The underlying pool, for raw statements, a held connection or a
  // transaction; may be empty for implementations without one.
  virtual std::shared_ptr<DbPool> Pool() = 0;
  // The first column of the first row; empty when there is no row or the
  // value is NULL.
  virtual Result<std::optional<DbValue>> GetOnePrepared(std::string_view sql, const DbArgs& args = {}) = 0;
  // The first row, empty when there is none. The statement is trimmed and
  // gets " LIMIT 1" unless it holds the word LIMIT anywhere (see WithRowLimit).
  virtual Result<std::optional<DbRow>> GetRowPrepared(std::string_view sql, const DbArgs& args = {}) = 0;
  // The id the server generated for the inserted row, 0 when none.
  virtual Result<int64_t> InsertPrepared(std::string_view sql, const DbArgs& args = {}) = 0;
  // The rows actually changed: a matched row written with the values it
  // already holds does not count.
  virtual Result<int64_t> UpdatePrepared(std::string_view sql, const DbArgs& args = {}) = 0;
};

// While one lives on a thread, the prepared calls that thread makes on a
// MySQLDatabase share one connection of its pool, taken at the first call
// and handed back when the outermost scope ends (or after a failed call,
// which may have broken it). A handler issuing several statements in a row
// then takes the pool's lock once instead of once per statement. Calls on a
// second database while one is leased go to their pool as usual. The scope
// must not enclose a transaction of the same pool: that would wait for a
// second connection while holding one.
class DbConnectionScope {
 public:
  DbConnectionScope();
  ~DbConnectionScope();
  DbConnectionScope(const DbConnectionScope&) = delete;
  DbConnectionScope& operator=(const DbConnectionScope&) = delete;
};

// The implementation over one connection pool; statements run on any free
// connection of it (the thread's leased one inside a DbConnectionScope).
class MySQLDatabase : public Database {
 public:
  explicit MySQLDatabase(std::shared_ptr<DbPool> pool) : pool_(std::move(pool)) {}

  Status Close() override;
  Result<int64_t> DeletePrepared(std::string_view sql, const DbArgs& args = {}) override;
  Result<std::vector<DbRow>> GetAllPrepared(std::string_view sql, const DbArgs& args = {}) override;
  std::shared_ptr<DbPool> Pool() override { return pool_; }
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view sql, const DbArgs& args = {}) override;
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view sql, const DbArgs& args = {}) override;
  Result<int64_t> InsertPrepared(std::string_view sql, const DbArgs& args = {}) override;
  Result<int64_t> UpdatePrepared(std::string_view sql, const DbArgs& args = {}) override;

 private:
  std::shared_ptr<DbPool> pool_;
};

// The endpoint OpenMySQL connects to: host and port trimmed ("127.0.0.1",
// "3306" when blank), character set and collation trimmed ("utf8mb4",
// "utf8mb4_unicode_ci" when blank), user, password and name as written, a
// connect time limit of kConnectTimeoutSeconds. Fails on a port that is not
// a number in 1..65535.
Result<DbEndpoint> ResolveEndpoint(const DbSettings& settings);

// Opens a new pool of its own (the kProbePool* limits) and pings the server. Errors: "config nil"
// without settings, "mysql ping: <cause>" when the first connection fails
// (the pool is closed then). The process-wide handle is not touched.
Result<std::shared_ptr<Database>> OpenMySQL(const DbSettings* settings);
inline Result<std::shared_ptr<Database>> OpenMySQL(const DbSettings& settings) { return OpenMySQL(&settings); }

// Opens the process-wide handle at start: OpenMySQL, then the pool limits
// max_open_conns and max_idle_conns (the kDefault* values when not above 0)
// with kPoolConnLifetime and kPoolConnIdleTime, then creates qd_announcements when the schema lacks
// it ("schema patch: <cause>" on failure, the pool closed), then publishes
// the handle and logs "[db] MySQL 已连接 host:port/name".
Result<std::shared_ptr<Database>> InitDB(const DbSettings* settings);
inline Result<std::shared_ptr<Database>> InitDB(const DbSettings& settings) { return InitDB(&settings); }

// The process-wide handle, empty before InitDB and in install mode.
std::shared_ptr<Database> GetDB();
// Replaces the process-wide handle (an empty pointer clears it).
void SetDB(std::shared_ptr<Database> db);
// Closes and clears the process-wide handle and gives the close's result;
// without a handle it does nothing and succeeds.
Status CloseDB();

}  // namespace quendal
