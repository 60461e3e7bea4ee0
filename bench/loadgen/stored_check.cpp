/*
 * Works on the chat server's MySQL tables over one blocking connection: it counts stored messages
 * by content and moves accepted sessions to other agents. Outside this class a StoredCheck can be
 * made only through Connect, which hands over the handle once the login has succeeded. Failures
 * are returned with the text mysql_error gives for that handle.
 */
#include "stored_check.h"

#include <mysql.h>

#include <vector>

namespace quendal::loadgen {
namespace {

struct FreeResult {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

// Defined here because the header only forward-declares st_mysql, which keeps mysql.h out of the
// files that include it.
void StoredCheck::Close::operator()(st_mysql* m) const { mysql_close(m); }

Outcome<StoredCheck> StoredCheck::Connect(const DbOptions& db) {
  std::unique_ptr<MYSQL, Close> conn(mysql_init(nullptr));
  if (!conn) return Failure{"mysql_init failed"};
  const unsigned int timeout = 10;
  // Options take effect only when set between mysql_init and mysql_real_connect. The timeout is in
  // seconds, and the character set is also the one mysql_real_escape_string goes by.
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(conn.get(), db.host.c_str(), db.user.c_str(), db.password.c_str(), db.name.c_str(), db.port,
                          nullptr, 0)) {
    return Failure{"cannot connect to the database " + db.name + " at " + db.host + ":" + std::to_string(db.port) +
                   ": " + mysql_error(conn.get())};
  }
  return StoredCheck(std::move(conn));
}

Outcome<std::unordered_map<std::string, int64_t>> StoredCheck::CountTagged(std::string_view tag) {
  // Escaping leaves '%' and '_' as they are, and LIKE would take them as wildcards, so the tag is
  // refused here if it holds either.
  for (char c : tag) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!plain) return Failure{"tag '" + std::string(tag) + "' holds a character other than letters and digits"};
  }
  // Escaped all the same: the literal is built from outside text.
  std::vector<char> escaped(tag.size() * 2 + 1);
  // In the worst case each byte gets a backslash and a null byte ends the text, hence the buffer
  // of twice the size plus one.
  const unsigned long n = mysql_real_escape_string(conn_.get(), escaped.data(), tag.data(), tag.size());
  // The space before '%' separates tags with a common start: 'a1 %' matches "a1 5" but not "a12
  // 5".
  const std::string query = "SELECT content, COUNT(*) FROM qd_messages WHERE content LIKE '" +
                            std::string(escaped.data(), n) + " %' GROUP BY content";
  if (mysql_real_query(conn_.get(), query.data(), query.size()) != 0) {
    return Failure{std::string("stored check query failed: ") + mysql_error(conn_.get())};
  }
  // Fetches the whole result to the client, so the connection is free for the next query once this
  // call is done.
  std::unique_ptr<MYSQL_RES, FreeResult> result(mysql_store_result(conn_.get()));
  if (!result) return Failure{std::string("stored check gave no result: ") + mysql_error(conn_.get())};
  std::unordered_map<std::string, int64_t> counts;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    if (!row[0] || !row[1]) continue;
    // The lengths belong to the row just fetched. Using them instead of a terminator keeps
    // contents with null bytes whole.
    counts[std::string(row[0], lengths[0])] += std::stoll(std::string(row[1], lengths[1]));
  }
  return counts;
}

Outcome<int64_t> StoredCheck::HandOffAccepted(int64_t offset) {
  // The offset is a number formatted here, never outside text.
  const std::string query = "UPDATE qd_sessions s JOIN qd_sites st ON st.id = s.site_id SET s.agent_id = st.user_id + " +
                            std::to_string(offset) + " WHERE s.agent_id = st.user_id";
  // With an offset of 1000, a session held by owner 7 goes to agent 1007. It then no longer
  // matches the WHERE clause, so running this again does not shift it further.
  if (mysql_real_query(conn_.get(), query.data(), query.size()) != 0) {
    return Failure{std::string("the hand-off failed: ") + mysql_error(conn_.get())};
  }
  // Counts rows actually changed, not rows matched, because the connection was opened without
  // client flags.
  return static_cast<int64_t>(mysql_affected_rows(conn_.get()));
}

}  // namespace quendal::loadgen
