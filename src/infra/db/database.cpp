/*
 * Runs prepared statements on pooled MySQL connections and opens the pools behind them. The
 * statement methods go through OnConnection, which picks either the connection leased to the
 * thread by a DbConnectionScope or a fresh one from the pool. OpenMySQL resolves the settings,
 * creates a small pool and pings the server; InitDB builds on it, widens the limits, makes sure
 * the announcements table exists and only then publishes the handle.
 */
#include "infra/db/database.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr const char* kAnnouncementsTable = "qd_announcements";

// Runs only when the table is absent, so an edit here does not reach a schema that already has it.
// IF NOT EXISTS covers another process creating the table between InitDB's check and this
// statement.
constexpr const char* kCreateAnnouncements =
    "CREATE TABLE IF NOT EXISTS `qd_announcements` ("
    "`id` BIGINT(20) NOT NULL AUTO_INCREMENT,"
    "`show_in_nav` TINYINT(1) NOT NULL DEFAULT 0 COMMENT '1=前台顶栏',"
    "`nav_text_color` VARCHAR(32) NOT NULL DEFAULT '' COMMENT '#RGB/#RRGGBB',"
    "`sort_order` INT(11) NOT NULL DEFAULT 0,"
    "`status` INT(11) NOT NULL DEFAULT 0 COMMENT '0草稿 1已发布',"
    "`title` VARCHAR(255) NOT NULL DEFAULT '',"
    "`body` MEDIUMTEXT NULL,"
    "`published_at` INT(11) NOT NULL DEFAULT 0,"
    "`created_at` INT(11) NOT NULL DEFAULT 0,"
    "`updated_at` INT(11) NOT NULL DEFAULT 0,"
    "`created_by` BIGINT(20) NOT NULL DEFAULT 0,"
    "PRIMARY KEY (`id`),"
    "KEY `idx_qd_announce_nav` (`show_in_nav`, `status`, `sort_order`),"
    "KEY `idx_qd_announce_pub` (`status`, `published_at`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='站点公共公告'";

std::string TrimmedOr(std::string_view s, std::string_view fallback) {
  std::string_view t = text::TrimSpace(s);
  return std::string(t.empty() ? fallback : t);
}

// Caps only the upper end, 5000000000 becoming 2147483647; callers check for values above 0 first.
int ClampToInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

}  // namespace

// ---- MySQLDatabase ----

Status MySQLDatabase::Close() { return pool_->Close(); }

Result<int64_t> MySQLDatabase::DeletePrepared(std::string_view sql, const DbArgs& args) {
  return UpdatePrepared(sql, args);
}

namespace {

// The connection a DbConnectionScope lends to this thread's calls.
struct ScopedLease {
  // Number of scopes alive on this thread; the lease is used only while it is above 0.
  int depth = 0;
  // Owner of conn, null while nothing is leased. It is only compared, never dereferenced.
  const DbPool* pool = nullptr;
  std::optional<DbConn> conn;
};
// One per thread, so it needs no lock; a scope must end on the thread that began it.
thread_local ScopedLease t_lease;

// Runs `call` on the thread's leased connection of `pool` inside a scope,
// else on one taken from the pool for this call alone.
template <class Call>
auto OnConnection(DbPool& pool, Call&& call) -> decltype(call(std::declval<DbConn&>())) {
  // The first pool used inside a scope claims the lease; calls on a different pool fall through to
  // the per-call path below.
  if (t_lease.depth > 0 && (t_lease.pool == nullptr || t_lease.pool == &pool)) {
    if (!t_lease.conn) {
      auto conn = pool.Acquire();
      // A failed Acquire leaves the lease unclaimed, so the next call in the scope tries again.
      if (!conn) return conn.error();
      t_lease.conn.emplace(std::move(*conn));
      t_lease.pool = &pool;
    }
    auto out = call(*t_lease.conn);
    // Any error, even one in the statement itself, gives up the connection; clearing the pool as
    // well lets the next call lease afresh, from whichever pool it uses.
    if (!out.ok()) {
      t_lease.conn.reset();
      t_lease.pool = nullptr;
    }
    return out;
  }
  auto conn = pool.Acquire();
  if (!conn) return conn.error();
  return call(*conn);
}

}  // namespace

// Only counts; no connection is taken until the first statement, so a scope that issues none costs
// the pool nothing.
DbConnectionScope::DbConnectionScope() { ++t_lease.depth; }

DbConnectionScope::~DbConnectionScope() {
  // With two nested scopes the inner one brings depth from 2 to 1 and leaves the lease to the
  // outer one.
  if (--t_lease.depth > 0) return;
  t_lease.conn.reset();
  t_lease.pool = nullptr;
}

Result<std::vector<DbRow>> MySQLDatabase::GetAllPrepared(std::string_view sql, const DbArgs& args) {
  return OnConnection(*pool_, [&](DbConn& c) { return c.GetAllPrepared(sql, args); });
}

Result<std::optional<DbValue>> MySQLDatabase::GetOnePrepared(std::string_view sql, const DbArgs& args) {
  return OnConnection(*pool_, [&](DbConn& c) { return c.GetOnePrepared(sql, args); });
}

Result<std::optional<DbRow>> MySQLDatabase::GetRowPrepared(std::string_view sql, const DbArgs& args) {
  return OnConnection(*pool_, [&](DbConn& c) { return c.GetRowPrepared(sql, args); });
}

Result<int64_t> MySQLDatabase::InsertPrepared(std::string_view sql, const DbArgs& args) {
  return OnConnection(*pool_, [&](DbConn& c) { return c.InsertPrepared(sql, args); });
}

Result<int64_t> MySQLDatabase::UpdatePrepared(std::string_view sql, const DbArgs& args) {
  return OnConnection(*pool_, [&](DbConn& c) { return c.UpdatePrepared(sql, args); });
}

// ---- opening ----

Result<DbEndpoint> ResolveEndpoint(const DbSettings& s) {
  DbEndpoint ep;
  ep.host = TrimmedOr(s.host, "127.0.0.1");
  std::string port = TrimmedOr(s.port, "3306");
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign, blank or prefix. The end-pointer test rejects "3306x", the range
  // test "0" and "70000", and the error code a number too large for unsigned.
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 || value > 65535) {
    return Error{"invalid port \"" + port + "\""};
  }
  ep.port = value;
  ep.user = s.user;
  ep.password = s.password;
  ep.database = s.name;
  ep.charset = TrimmedOr(s.charset, "utf8mb4");
  ep.collation = TrimmedOr(s.collation, "utf8mb4_unicode_ci");
  ep.connect_timeout_seconds = kConnectTimeoutSeconds;
  return ep;
}

Result<std::shared_ptr<Database>> OpenMySQL(const DbSettings* settings) {
  if (!settings) return Error{"config nil"};
  auto ep = ResolveEndpoint(*settings);
  // A bad port carries the ping prefix too, although no connection was tried.
  if (!ep) return Error{"mysql ping: " + ep.error().message};
  DbPoolLimits limits;
  limits.max_open = kProbePoolMaxOpen;
  limits.max_idle = kProbePoolMaxIdle;
  limits.max_lifetime = kProbePoolConnLifetime;
  auto pool = DbPool::Create(std::move(*ep), limits);
  Status ping = pool->Ping();
  if (!ping) {
    (void)pool->Close();
    return Error{"mysql ping: " + ping.error().message};
  }
  return std::shared_ptr<Database>(std::make_shared<MySQLDatabase>(std::move(pool)));
}

Result<std::shared_ptr<Database>> InitDB(const DbSettings* settings) {
  auto opened = OpenMySQL(settings);
  if (!opened) return opened.error();
  std::shared_ptr<Database> db = *opened;

  DbPoolLimits limits;
  // The settings pointer is known to be non-null here, since OpenMySQL has already failed on null.
  limits.max_open = settings->max_open_conns > 0 ? ClampToInt(settings->max_open_conns) : kDefaultMaxOpenConns;
  limits.max_idle = settings->max_idle_conns > 0 ? ClampToInt(settings->max_idle_conns) : kDefaultMaxIdleConns;
  limits.max_lifetime = kPoolConnLifetime;
  limits.max_idle_time = kPoolConnIdleTime;
  db->Pool()->SetLimits(limits);

  // Closes the pool before reporting, so a failed schema patch leaves no connections open.
  auto fail = [&](const Error& e) -> Error {
    (void)db->Close();
    return Error{"schema patch: " + e.message};
  };
  // DATABASE() limits the count to the connection's own schema; a table of the same name in
  // another schema does not count.
  auto count = db->GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {kAnnouncementsTable});
  if (!count) return fail(count.error());
  if (ValueInt(*count) <= 0) {
    auto created = db->Pool()->Exec(kCreateAnnouncements);
    if (!created) return fail(created.error());
    log::Info("[db] schema patch: created qd_announcements");
  }

  // Published last, so other code never gets a handle whose schema patch failed.
  SetDB(db);
  log::Info("[db] MySQL 已连接 " + settings->host + ":" + settings->port + "/" + settings->name);
  return db;
}

}  // namespace quendal
