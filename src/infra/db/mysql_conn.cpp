/*
 * Opens one MySQL session, runs text statements on it and judges from error codes whether it can
 * go on being used. Open creates the handle, sets its options, connects, then goes through RunText
 * for the session settings. Failed client calls pass through LastError and ErrorFrom, which set
 * broken_ when the code means the connection is lost. LooksAlive checks that flag before it looks
 * at the socket.
 */
#include "infra/db/mysql_conn.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quendal {
namespace {

void EnsureLibraryInit() {
  // Library initialization is not thread-safe, so threads opening their first connections together
  // wait here for one call to finish.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Character set and collation names go into SET NAMES as bare words, so only
// plain identifiers are accepted.
bool IsPlainIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IsConnectionLostError(unsigned code) {
  // This code lies inside the client error range tested next, so it has to be let through first;
  // otherwise a changed table would cost the whole connection.
  if (code == CR_NEW_STMT_METADATA) return false;  // a kept statement met a changed table
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return true;  // client library errors
  if (code >= CR_EVENT_CREATE_FAILED && code <= 5999) return true;  // Connector/C's own
  switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
    case 4031:  // the server closed an inactive client connection
      return true;
    default:
      return false;
  }
}

std::string FormatMysqlError(unsigned code, std::string_view sqlstate, std::string_view message) {
  if (code == 0) return std::string(message.empty() ? "unknown MySQL error" : message);
  if (code >= CR_MIN_ERROR) return std::string(message);
  std::string out = "Error " + std::to_string(code);
  if (!sqlstate.empty()) out += " (" + std::string(sqlstate) + ")";
  out += ": ";
  out += message;
  return out;
}

std::string LocalUtcOffsetText(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local{};
  localtime_r(&t, &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both divisions work on a positive number: -12600 seconds
  // gives '-', 3 hours and 1800 / 60 = 30 minutes, "-03:30".
  if (off < 0) off = -off;
  int hours = static_cast<int>((off / 3600) % 100);
  int minutes = static_cast<int>((off % 3600) / 60);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, hours, minutes);
  return buf;
}

MysqlConn::MysqlConn(st_mysql* mysql) : mysql_(mysql), opened_at_(std::chrono::steady_clock::now()) {}

MysqlConn::~MysqlConn() {
  // Closing a statement goes through the connection handle, so statements are closed before the
  // handle is.
  for (auto& [sql, cached] : statements_) mysql_stmt_close(cached.stmt);
  if (mysql_) mysql_close(mysql_);
}

Result<std::unique_ptr<MysqlConn>> MysqlConn::Open(const DbEndpoint& ep) {
  if (!IsPlainIdentifier(ep.charset)) return Error{"invalid character set \"" + ep.charset + "\""};
  if (!IsPlainIdentifier(ep.collation)) return Error{"invalid collation \"" + ep.collation + "\""};
  EnsureLibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error{"mysql_init: out of memory"};
  // The handle is owned from here on, so every early return below closes it through the
  // destructor.
  std::unique_ptr<MysqlConn> conn(new MysqlConn(m));

  unsigned timeout = ep.connect_timeout_seconds;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned local_infile = 0;
  my_bool report_truncation = 1;
  // A silent reconnect would start a session without the SET NAMES, time zone and prepared
  // statements this object relies on, so a lost connection must surface as an error.
  my_bool reconnect = 0;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &report_truncation);
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, ep.charset.c_str());

  const char* db = ep.database.empty() ? nullptr : ep.database.c_str();
  if (!mysql_real_connect(m, ep.host.c_str(), ep.user.c_str(), ep.password.c_str(), db, ep.port,
                          nullptr, 0)) {
    return conn->LastError();
  }
  auto names = conn->RunText("SET NAMES " + ep.charset + " COLLATE " + ep.collation);
  if (!names) return names.error();
  auto zone = conn->RunText("SET time_zone = '" + LocalUtcOffsetText(time(nullptr)) + "'");
  if (!zone) return zone.error();
  // The constructor stamped the time before connecting; stamping again counts the age from when
  // the session was ready.
  conn->opened_at_ = std::chrono::steady_clock::now();
  return conn;
}

Error MysqlConn::ErrorFrom(unsigned code, const char* sqlstate, const char* message) {
  if (IsConnectionLostError(code)) broken_ = true;
  // A string_view cannot be built from a null pointer, so null texts become empty ones.
  return Error{FormatMysqlError(code, sqlstate ? sqlstate : "", message ? message : "")};
}

Error MysqlConn::LastError() {
  return ErrorFrom(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Result<DbExecResult> MysqlConn::RunText(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return LastError();
  }
  DbExecResult out;
  bool first = true;
  // Each result must be consumed before the connection accepts another command. Only the first one
  // can fill the counts; if it has rows, both stay 0.
  for (;;) {
    if (mysql_field_count(mysql_) > 0) {
      MYSQL_RES* res = mysql_store_result(mysql_);
      // Columns were announced, so a null result here means a failure, not a statement without
      // rows.
      if (!res) return LastError();
      mysql_free_result(res);
    } else if (first) {
      out.affected_rows = mysql_affected_rows(mysql_);
      out.insert_id = mysql_insert_id(mysql_);
    }
    first = false;
    // Negative means no more results, 0 means another is ready, positive means an error.
    int next = mysql_next_result(mysql_);
    if (next < 0) break;
    if (next > 0) return LastError();
  }
  return out;
}

Status MysqlConn::Ping() {
  if (mysql_ping(mysql_) != 0) return LastError();
  return Status::Ok();
}

bool MysqlConn::LooksAlive() const {
  if (broken_) return false;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  // poll ignores a negative descriptor and returns 0, which would make a missing socket look alive
  // below.
  if (fd < 0) return false;
  struct pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  // The zero timeout makes this a check that never waits. Of its returns, 1 means an event and -1
  // a failed poll, so only 0 counts as alive.
  int n = poll(&p, 1, 0);
  // Readable (end of stream, an error packet from a kill or a shutdown) or an
  // error on the socket: the server is done with this connection.
  return n == 0;
}

uint64_t MysqlConn::thread_id() const { return mysql_thread_id(mysql_); }

}  // namespace quendal
