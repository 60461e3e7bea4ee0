// The MySQL connection pool and the connections it lends out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "infra/db/db_arg.h"
#include "infra/db/db_value.h"
#include "infra/db/mysql_conn.h"
#include "platform/result.h"

namespace quendal {

class DbPool;

// Limits of a pool. Zero (or below) means no limit for max_open and the two
// durations; max_idle of zero keeps no idle connection.
struct DbPoolLimits {
  int max_open = 0;
  int max_idle = 2;
  std::chrono::seconds max_lifetime{0};   // from the moment a connection opened
  std::chrono::seconds max_idle_time{0};  // since it was last handed back
};

struct DbPoolStats {
  int open = 0;     // connections that exist, idle or lent out
  int idle = 0;
  int waiting = 0;  // callers blocked until a connection is free
};

// A connection lent by the pool; it goes back (or, when broken, is closed and
// dropped) when this lease is destroyed. Move-only; one thread at a time.
// The query operations keep the contracts of Database (see database.h).
class DbConn {
 public:
  DbConn(DbConn&& other) noexcept = default;
  DbConn& operator=(DbConn&& other) noexcept;
  DbConn(const DbConn&) = delete;
  DbConn& operator=(const DbConn&) = delete;
  ~DbConn();

  Result<std::vector<DbRow>> GetAllPrepared(std::string_view sql, const DbArgs& args = {});
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view sql, const DbArgs& args = {});
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view sql, const DbArgs& args = {});
  Result<int64_t> InsertPrepared(std::string_view sql, const DbArgs& args = {});
  Result<int64_t> UpdatePrepared(std::string_view sql, const DbArgs& args = {});
  Result<int64_t> DeletePrepared(std::string_view sql, const DbArgs& args = {});

  // One statement sent as text without arguments (DDL, SET, a script's
  // statement); gives the number of rows affected. Rows it returns are dropped.
  Result<int64_t> Exec(std::string_view sql);

  Status Ping();

  // The server's id of this connection (CONNECTION_ID()).
  uint64_t thread_id() const;
  // True once the connection was found lost; it will be dropped on return.
  bool broken() const;

 private:
  friend class DbPool;
  DbConn(std::shared_ptr<DbPool> pool, std::unique_ptr<MysqlConn> conn);
  void Return();

  std::shared_ptr<DbPool> pool_;
  std::unique_ptr<MysqlConn> conn_;
};

// A process-wide pool of connections to one database. Connections open
// lazily; when max_open are lent out, Acquire waits for one to come back.
// A connection found lost is closed and never lent again, and an idle one
// whose socket the server closed (killed, restarted) is dropped before use,
// so the pool recovers by itself once the server is back. Safe for use from
// any number of threads. Always held by std::shared_ptr (see Create).
class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  static std::shared_ptr<DbPool> Create(DbEndpoint endpoint, DbPoolLimits limits);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // An idle connection, else a new one when fewer than max_open exist, else
  // waits for one to be handed back. Fails when the pool is closed or a new
  // connection cannot be opened.
  Result<DbConn> Acquire();

  // Exec on any free connection.
  Result<int64_t> Exec(std::string_view sql);

  // Opens (or reuses) one connection and pings the server.
  Status Ping();

  // Runs `fn` inside START TRANSACTION on one connection; commits when it
  // succeeds, rolls back when it fails. Gives fn's error, or the error of
  // beginning or committing.
  Status WithTransaction(const std::function<Status(DbConn&)>& fn);

  // Replaces the limits; connections beyond them are closed as they become
  // idle.
  void SetLimits(DbPoolLimits limits);
  DbPoolLimits limits() const;
  DbPoolStats Stats() const;

  // Closes the idle connections at once and every lent one when it comes
  // back; later calls fail with "sql: database is closed". Never fails.
  Status Close();

 private:
  friend class DbConn;
  struct Idle {
    std::unique_ptr<MysqlConn> conn;
    std::chrono::steady_clock::time_point since;
  };

  DbPool(DbEndpoint endpoint, DbPoolLimits limits);
  void Release(std::unique_ptr<MysqlConn> conn);
  bool Expired(const MysqlConn& conn, std::chrono::steady_clock::time_point now) const;
  int EffectiveMaxIdle() const;
  // Moves idle connections past their limits into `out` (mu_ held).
  void TakeExpiredIdle(std::chrono::steady_clock::time_point now,
                       std::vector<std::unique_ptr<MysqlConn>>& out);

  const DbEndpoint endpoint_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  DbPoolLimits limits_;
  std::vector<Idle> idle_;  // most recently returned last
  int open_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace quendal
