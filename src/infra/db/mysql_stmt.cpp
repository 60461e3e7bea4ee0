// Server-side prepared statements: binding arguments, reading results by
// column type. Integers come back as int64 (uint64 only beyond its range),
// FLOAT and DOUBLE as double, DATE, DATETIME and TIMESTAMP as DbTime in the
// local zone, NULL as monostate, and everything the server sends as bytes as
// text: strings, blobs, DECIMAL (exactly as the server wrote it, "12.50"),
// TIME ("12:34:56"), BIT, ENUM, SET and JSON.
#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "infra/db/mysql_conn.h"

namespace quendal {
namespace {

struct StmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResCloser {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

// The zero date '0000-00-00 00:00:00' has no place on the calendar; it reads
// as the zero time, 0001-01-01 00:00:00 UTC.
constexpr int64_t kZeroTimeUnix = -62135596800;

// Storage for one bound argument; strings and bytes are bound in place.
union ArgSlot {
  int64_t i;
  uint64_t u;
  double d;
  signed char b;
};

// Binds `args` (which must outlive the execution) to the statement.
class ParamBinding {
 public:
  explicit ParamBinding(const DbArgs& args) : binds_(args.size()), slots_(args.size()), lengths_(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      std::visit([&](const auto& v) { Bind(b, slots_[i], lengths_[i], v); }, args[i].value());
    }
  }
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  static void Bind(MYSQL_BIND& b, ArgSlot&, unsigned long&, const std::monostate&) {
    b.buffer_type = MYSQL_TYPE_NULL;
  }
  static void Bind(MYSQL_BIND& b, ArgSlot& s, unsigned long&, int64_t v) {
    s.i = v;
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &s.i;
  }
  static void Bind(MYSQL_BIND& b, ArgSlot& s, unsigned long&, uint64_t v) {
    s.u = v;
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &s.u;
    b.is_unsigned = 1;
  }
  static void Bind(MYSQL_BIND& b, ArgSlot& s, unsigned long&, double v) {
    s.d = v;
    b.buffer_type = MYSQL_TYPE_DOUBLE;
    b.buffer = &s.d;
  }
  static void Bind(MYSQL_BIND& b, ArgSlot& s, unsigned long&, bool v) {
    s.b = v ? 1 : 0;
    b.buffer_type = MYSQL_TYPE_TINY;
    b.buffer = &s.b;
  }
  static void BindBytes(MYSQL_BIND& b, unsigned long& len, const std::string& v, enum_field_types type) {
    len = static_cast<unsigned long>(v.size());
    b.buffer_type = type;
    b.buffer = const_cast<char*>(v.data());
    b.buffer_length = len;
    b.length = &len;
  }
  static void Bind(MYSQL_BIND& b, ArgSlot&, unsigned long& len, const std::string& v) {
    BindBytes(b, len, v, MYSQL_TYPE_STRING);
  }
  static void Bind(MYSQL_BIND& b, ArgSlot&, unsigned long& len, const DbBytes& v) {
    BindBytes(b, len, v.data, MYSQL_TYPE_BLOB);
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<ArgSlot> slots_;
  std::vector<unsigned long> lengths_;
};

enum class ColumnKind { kInteger, kFloat, kDouble, kTime, kBytes };

ColumnKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInteger;
    case MYSQL_TYPE_FLOAT:
      return ColumnKind::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
      return ColumnKind::kTime;
    default:  // text, blobs, DECIMAL, TIME, BIT, ENUM, SET, JSON, NULL, ...
      return ColumnKind::kBytes;
  }
}

// Initial buffer for a text or binary column; longer values are fetched
// again at their full length.
unsigned long InitialBufferSize(const MYSQL_FIELD& f) {
  constexpr unsigned long kMin = 64, kMax = 4096;
  unsigned long want = f.length;
  if (want < kMin) return kMin;
  if (want > kMax) return kMax;
  return want;
}

DbTime ToDbTime(const MYSQL_TIME& t) {
  if (t.year == 0 && t.month == 0 && t.day == 0) return DbTime{kZeroTimeUnix};
  struct tm tm{};
  tm.tm_year = static_cast<int>(t.year) - 1900;
  tm.tm_mon = t.month == 0 ? 0 : static_cast<int>(t.month) - 1;
  tm.tm_mday = t.day == 0 ? 1 : static_cast<int>(t.day);
  tm.tm_hour = static_cast<int>(t.hour);
  tm.tm_min = static_cast<int>(t.minute);
  tm.tm_sec = static_cast<int>(t.second);
  tm.tm_isdst = -1;  // the local zone decides whether summer time applies
  return DbTime{static_cast<int64_t>(mktime(&tm))};
}

// A FLOAT column holds a single-precision number; it reads as the double of
// its shortest decimal form, so 1.1 stays 1.1 rather than 1.100000023841858.
double FloatToDouble(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return static_cast<double>(f);
  double d = 0;
  auto r = std::from_chars(buf, end, d);
  if (r.ec != std::errc()) return static_cast<double>(f);
  return d;
}

// Output buffers of one result set.
class ResultBinding {
 public:
  explicit ResultBinding(MYSQL_FIELD* fields, unsigned n)
      : kinds_(n), binds_(n), is_null_(n), error_(n), length_(n), nums_(n), times_(n), texts_(n) {
    for (unsigned i = 0; i < n; ++i) {
      kinds_[i] = KindOf(fields[i]);
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      b.is_null = &is_null_[i];
      b.error = &error_[i];
      b.length = &length_[i];
      switch (kinds_[i]) {
        case ColumnKind::kInteger:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &nums_[i].u;
          b.buffer_length = sizeof(uint64_t);
          b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
          break;
        case ColumnKind::kFloat:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &nums_[i].f;
          b.buffer_length = sizeof(float);
          break;
        case ColumnKind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &nums_[i].d;
          b.buffer_length = sizeof(double);
          break;
        case ColumnKind::kTime:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times_[i];
          b.buffer_length = sizeof(MYSQL_TIME);
          break;
        case ColumnKind::kBytes:
          texts_[i].resize(InitialBufferSize(fields[i]));
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts_[i].data();
          b.buffer_length = static_cast<unsigned long>(texts_[i].size());
          break;
      }
    }
  }

  MYSQL_BIND* data() { return binds_.data(); }

  // The value of column `i` of the row just fetched; a value longer than its
  // buffer is fetched again whole.
  Result<DbValue> Value(MYSQL_STMT* st, unsigned i) {
    if (is_null_[i]) return DbValue{};
    switch (kinds_[i]) {
      case ColumnKind::kInteger:
        if (binds_[i].is_unsigned) {
          uint64_t u = nums_[i].u;
          if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return DbValue{static_cast<int64_t>(u)};
          }
          return DbValue{u};
        }
        return DbValue{static_cast<int64_t>(nums_[i].u)};
      case ColumnKind::kFloat:
        return DbValue{FloatToDouble(nums_[i].f)};
      case ColumnKind::kDouble:
        return DbValue{nums_[i].d};
      case ColumnKind::kTime:
        return DbValue{ToDbTime(times_[i])};
      case ColumnKind::kBytes:
        break;
    }
    auto text = Text(st, i);
    if (!text) return text.error();
    return DbValue{std::move(*text)};
  }

 private:
  union Number {
    uint64_t u;
    float f;
    double d;
  };

  Result<std::string> Text(MYSQL_STMT* st, unsigned i) {
    unsigned long len = length_[i];
    std::vector<char>& buf = texts_[i];
    if (len <= buf.size()) return std::string(buf.data(), len);
    std::string whole(len, '\0');
    MYSQL_BIND b;
    std::memset(&b, 0, sizeof b);
    unsigned long got = 0;
    my_bool null = 0, err = 0;
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = whole.data();
    b.buffer_length = len;
    b.length = &got;
    b.is_null = &null;
    b.error = &err;
    if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) {
      return Error{FormatMysqlError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st))};
    }
    whole.resize(got < len ? got : len);
    return whole;
  }

  std::vector<ColumnKind> kinds_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<my_bool> is_null_;
  std::vector<my_bool> error_;
  std::vector<unsigned long> length_;
  std::vector<Number> nums_;
  std::vector<MYSQL_TIME> times_;
  std::vector<std::vector<char>> texts_;
};

}  // namespace

Result<st_mysql_stmt*> MysqlConn::Statement(std::string_view sql) {
  ++uses_;
  if (auto it = statements_.find(std::string(sql)); it != statements_.end()) {
    it->second.last_used = uses_;
    return it->second.stmt;
  }
  StmtPtr st(mysql_stmt_init(mysql_));
  if (!st) return LastError();
  if (mysql_stmt_prepare(st.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return ErrorFrom(mysql_stmt_errno(st.get()), mysql_stmt_sqlstate(st.get()), mysql_stmt_error(st.get()));
  }
  if (statements_.size() >= kStatementCacheSize) {
    auto oldest = statements_.begin();
    for (auto it = statements_.begin(); it != statements_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    mysql_stmt_close(oldest->second.stmt);
    statements_.erase(oldest);
  }
  MYSQL_STMT* kept = st.release();
  statements_.emplace(std::string(sql), CachedStatement{kept, uses_});
  return kept;
}

void MysqlConn::DropStatement(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) return;
  mysql_stmt_close(it->second.stmt);
  statements_.erase(it);
}

Result<DbOutcome> MysqlConn::RunPrepared(std::string_view sql, const DbArgs& args, size_t keep_rows) {
  for (int attempt = 0;; ++attempt) {
    Result<MYSQL_STMT*> st = Statement(sql);
    if (!st.ok()) return st.error();
    bool reprepare = false;
    Result<DbOutcome> out = Execute(*st, args, keep_rows, reprepare);
    if (out.ok()) return out;
    // A failed run may leave rows unread or the statement out of step: it is
    // never run again.
    DropStatement(sql);
    if (!reprepare || attempt > 0 || broken_) return out;
  }
}

Result<DbOutcome> MysqlConn::Execute(MYSQL_STMT* st, const DbArgs& args, size_t keep_rows, bool& reprepare) {
  auto stmt_error = [&]() -> Error {
    const unsigned code = mysql_stmt_errno(st);
    // Either the server asks for a new prepare, or it re-prepared by itself
    // and the result's columns changed (only a statement with a result set,
    // a read, meets that): prepared anew, it runs again.
    reprepare = code == kErrNeedReprepare || code == CR_NEW_STMT_METADATA;
    return ErrorFrom(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  };

  unsigned long params = mysql_stmt_param_count(st);
  if (params != args.size()) {
    return Error{"sql: expected " + std::to_string(params) + " arguments, got " + std::to_string(args.size())};
  }
  ParamBinding param_binding(args);
  if (params > 0 && mysql_stmt_bind_param(st, param_binding.data()) != 0) return stmt_error();
  if (mysql_stmt_execute(st) != 0) return stmt_error();

  DbOutcome out;
  ResPtr meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) return stmt_error();
    out.exec.affected_rows = mysql_stmt_affected_rows(st);
    out.exec.insert_id = mysql_stmt_insert_id(st);
  } else {
    unsigned n = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    out.result.columns.reserve(n);
    for (unsigned i = 0; i < n; ++i) out.result.columns.emplace_back(fields[i].name, fields[i].name_length);

    ResultBinding binding(fields, n);
    if (mysql_stmt_bind_result(st, binding.data()) != 0) return stmt_error();
    for (;;) {
      int r = mysql_stmt_fetch(st);
      if (r == MYSQL_NO_DATA) break;
      if (r != 0 && r != MYSQL_DATA_TRUNCATED) return stmt_error();
      if (out.result.rows.size() >= keep_rows) continue;  // read on to the end
      std::vector<DbValue> row;
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        auto v = binding.Value(st, i);
        if (!v) return v.error();
        row.push_back(std::move(*v));
      }
      out.result.rows.push_back(std::move(row));
    }
  }

  // Further results (a CALL gives one more) are read and dropped so that the
  // connection stays in step with the server.
  while (mysql_stmt_more_results(st)) {
    int r = mysql_stmt_next_result(st);
    if (r > 0) return stmt_error();
    if (r < 0) break;
    if (mysql_stmt_field_count(st) > 0) {
      if (mysql_stmt_store_result(st) != 0) return stmt_error();
      mysql_stmt_free_result(st);
    }
  }
  // Ready for the next run: nothing of this one stays bound to the
  // statement (its argument and result buffers were this call's).
  if (mysql_stmt_free_result(st) != 0) return stmt_error();
  return out;
}

}  // namespace quendal
