/*
 * Lends MySQL connections to callers and runs their statements. Acquire finds an idle connection,
 * opens one or waits, and wraps it in a lease; destroying the lease leads to Release, which keeps
 * or closes the connection and wakes a waiter. One mutex guards the idle list, the counters and
 * the limits, and slow work such as connecting and liveness checks is done outside it. The open
 * count covers idle, lent and still-connecting ones, so every path that drops a connection must
 * lower it and wake waiters.
 */
#include "infra/db/db_pool.h"

#include <algorithm>
#include <limits>

#include "infra/db/db_rows.h"

namespace quendal {
namespace {

constexpr const char* kClosedError = "sql: database is closed";

// Caps the count at the int64 maximum, since a plain cast of a larger value would turn negative.
int64_t ToInt64Count(uint64_t n) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n > kMax ? kMax : n);
}

}  // namespace

// ---- DbConn ----

DbConn::DbConn(std::shared_ptr<DbPool> pool, std::unique_ptr<MysqlConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// The connection already held goes back first; without the self-assignment test, Return would
// empty the lease before its own members were moved.
DbConn& DbConn::operator=(DbConn&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

DbConn::~DbConn() { Return(); }

// A moved-from lease has null pointers and hands nothing back, so a connection is released once.
void DbConn::Return() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// conn_ is used without a null test here and in the other operations, so a moved-from lease may
// only be assigned to or destroyed.
Result<std::vector<DbRow>> DbConn::GetAllPrepared(std::string_view sql, const DbArgs& args) {
  auto out = conn_->RunPrepared(sql, args);
  if (!out) return out.error();
  return ToRowMaps(std::move(out->result));
}

// A statement with its own "LIMIT 5" is sent unchanged, and the first row is still the one taken.
Result<std::optional<DbRow>> DbConn::GetRowPrepared(std::string_view sql, const DbArgs& args) {
  auto out = conn_->RunPrepared(WithRowLimit(sql), args, 1);
  if (!out) return out.error();
  auto rows = ToRowMaps(std::move(out->result));
  if (rows.empty()) return std::optional<DbRow>();
  return std::optional<DbRow>(std::move(rows.front()));
}

// No row, a row without columns and a NULL value all give the empty optional, so callers cannot
// tell them apart. Unlike GetRowPrepared, it adds no LIMIT to the statement.
Result<std::optional<DbValue>> DbConn::GetOnePrepared(std::string_view sql, const DbArgs& args) {
  auto out = conn_->RunPrepared(sql, args, 1);
  if (!out) return out.error();
  auto& rows = out->result.rows;
  if (rows.empty() || rows.front().empty() || IsNull(rows.front().front())) {
    return std::optional<DbValue>();
  }
  return std::optional<DbValue>(std::move(rows.front().front()));
}

Result<int64_t> DbConn::InsertPrepared(std::string_view sql, const DbArgs& args) {
  auto out = conn_->RunPrepared(sql, args, 0);
  if (!out) return out.error();
  return ToInt64Count(out->exec.insert_id);
}

Result<int64_t> DbConn::UpdatePrepared(std::string_view sql, const DbArgs& args) {
  auto out = conn_->RunPrepared(sql, args, 0);
  if (!out) return out.error();
  return ToInt64Count(out->exec.affected_rows);
}

Result<int64_t> DbConn::DeletePrepared(std::string_view sql, const DbArgs& args) {
  return UpdatePrepared(sql, args);
}

Result<int64_t> DbConn::Exec(std::string_view sql) {
  auto out = conn_->RunText(sql);
  if (!out) return out.error();
  return ToInt64Count(out->affected_rows);
}

Status DbConn::Ping() { return conn_->Ping(); }

uint64_t DbConn::thread_id() const { return conn_->thread_id(); }

bool DbConn::broken() const { return conn_->broken(); }

// ---- DbPool ----

DbPool::DbPool(DbEndpoint endpoint, DbPoolLimits limits) : endpoint_(std::move(endpoint)), limits_(limits) {}

// Acquire calls shared_from_this, which needs a shared_ptr owner; the private constructor leaves
// this as the way to get one.
std::shared_ptr<DbPool> DbPool::Create(DbEndpoint endpoint, DbPoolLimits limits) {
  return std::shared_ptr<DbPool>(new DbPool(std::move(endpoint), limits));
}

DbPool::~DbPool() = default;

// Needs mu_ held. With max_open 5 and max_idle 10 it gives 5; a negative max_idle gives 0.
int DbPool::EffectiveMaxIdle() const {
  int idle = std::max(limits_.max_idle, 0);
  if (limits_.max_open > 0) idle = std::min(idle, limits_.max_open);
  return idle;
}

bool DbPool::Expired(const MysqlConn& conn, std::chrono::steady_clock::time_point now) const {
  return limits_.max_lifetime.count() > 0 && now - conn.opened_at() >= limits_.max_lifetime;
}

// Each connection moved out stops counting as open at once. The caller must wake waiters for the
// freed slots and destroy `out` after unlocking, because closing may be slow.
void DbPool::TakeExpiredIdle(std::chrono::steady_clock::time_point now,
                             std::vector<std::unique_ptr<MysqlConn>>& out) {
  auto stale = [&](const Idle& e) {
    if (Expired(*e.conn, now)) return true;
    return limits_.max_idle_time.count() > 0 && now - e.since >= limits_.max_idle_time;
  };
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (stale(*it)) {
      out.push_back(std::move(it->conn));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
}

// Each pass starts over from closed_, because the state may have changed while the lock was free
// or the thread slept.
Result<DbConn> DbPool::Acquire() {
  std::vector<std::unique_ptr<MysqlConn>> to_close;  // closed after the lock is let go
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return Error{kClosedError};
    auto now = std::chrono::steady_clock::now();
    size_t before = to_close.size();
    TakeExpiredIdle(now, to_close);
    if (!idle_.empty()) {
      // Taking the most recently returned connection leaves the older ones unused at the front,
      // where they can reach max_idle_time.
      Idle e = std::move(idle_.back());
      idle_.pop_back();
      if (to_close.size() > before) cv_.notify_all();
      // The liveness check is a system call: made without the lock, so that
      // callers handing connections back or taking others never wait on it.
      lock.unlock();
      to_close.clear();
      if (e.conn->LooksAlive()) return DbConn(shared_from_this(), std::move(e.conn));
      e.conn.reset();
      lock.lock();
      // A dead connection keeps its slot until here, so open_ stays correct while the lock is
      // free.
      --open_;
      cv_.notify_one();
      continue;
    }
    if (to_close.size() > before) cv_.notify_all();
    if (limits_.max_open <= 0 || open_ < limits_.max_open) {
      // The slot is reserved before connecting. With max_open 2 and open_ 1, a second caller sees
      // 2 and waits instead of opening a third connection.
      ++open_;
      lock.unlock();
      to_close.clear();
      auto conn = MysqlConn::Open(endpoint_);
      if (!conn) {
        lock.lock();
        // A failed open gives the slot back and wakes one waiter, which would otherwise sleep on
        // beside a free slot.
        --open_;
        cv_.notify_one();
        return conn.error();
      }
      return DbConn(shared_from_this(), std::move(*conn));
    }
    // Release reads this count to decide whether a returned connection is wanted beyond the idle
    // limit.
    ++waiting_;
    cv_.wait(lock);
    --waiting_;
  }
}

void DbPool::Release(std::unique_ptr<MysqlConn> conn) {
  // Declared outside the locked block, so its connections close after the mutex is free.
  std::vector<std::unique_ptr<MysqlConn>> to_close;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    TakeExpiredIdle(now, to_close);
    // A caller waiting for a connection takes this one next, whatever the
    // idle limit: closing it would only make that caller open a new one.
    const bool wanted = waiting_ > static_cast<int>(idle_.size());
    // open_ still includes this connection, hence "<=". After SetLimits lowers max_open from 6 to
    // 5 with six open, the first one returned is closed and open_ becomes 5.
    bool keep = !closed_ && !conn->broken() && !Expired(*conn, now) &&
                (wanted || static_cast<int>(idle_.size()) < EffectiveMaxIdle()) &&
                (limits_.max_open <= 0 || open_ <= limits_.max_open);
    if (keep) {
      idle_.push_back(Idle{std::move(conn), now});
    } else {
      to_close.push_back(std::move(conn));
      --open_;
    }
    // One connection came back (or one slot came free): one waiter can go on.
    cv_.notify_one();
  }
}

Result<int64_t> DbPool::Exec(std::string_view sql) {
  auto conn = Acquire();
  if (!conn) return conn.error();
  return conn->Exec(sql);
}

Status DbPool::Ping() {
  auto conn = Acquire();
  if (!conn) return conn.error();
  return conn->Ping();
}

// `fn` must work through the lease it is given: calls on the pool take another connection, outside
// the transaction, and with max_open 1 they would wait for the one held here.
Status DbPool::WithTransaction(const std::function<Status(DbConn&)>& fn) {
  auto conn = Acquire();
  if (!conn) return conn.error();
  auto begin = conn->Exec("START TRANSACTION");
  if (!begin) return begin.error();
  // A connection whose transaction could not be ended may still hold it open:
  // it must not go back into the pool.
  auto roll_back = [&] {
    if (!conn->Exec("ROLLBACK")) conn->conn_->MarkBroken();
  };
  Status st = fn(*conn);
  if (!st) {
    roll_back();
    // The caller gets fn's error even when the rollback fails too.
    return st;
  }
  auto commit = conn->Exec("COMMIT");
  if (!commit) {
    roll_back();
    return commit.error();
  }
  return Status::Ok();
}

// `to_close` is declared before the lock guard and so destroyed after it, which closes the
// connections unlocked. Lent connections meet the new limits in Release.
void DbPool::SetLimits(DbPoolLimits limits) {
  std::vector<std::unique_ptr<MysqlConn>> to_close;
  std::lock_guard<std::mutex> lock(mu_);
  limits_ = limits;
  TakeExpiredIdle(std::chrono::steady_clock::now(), to_close);
  while (static_cast<int>(idle_.size()) > EffectiveMaxIdle()) {
    // The front holds the connection that has been idle longest.
    to_close.push_back(std::move(idle_.front().conn));
    idle_.erase(idle_.begin());
    --open_;
  }
  // A raised max_open can free several slots at once, so every waiter checks again.
  cv_.notify_all();
}

DbPoolLimits DbPool::limits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limits_;
}

DbPoolStats DbPool::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return DbPoolStats{open_, static_cast<int>(idle_.size()), waiting_};
}

// Woken waiters find closed_ set and fail. The swapped-out connections close when `idle` goes out
// of scope, after the lock; open_ then counts just those still lent or connecting.
Status DbPool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  return Status::Ok();
}

}  // namespace quendal
