/*
 * Fills the database for one benchmark run and returns a Fixture with the ids, keys, cookie and
 * table names that were written. Seed works from parent to child: the owner, its sites, then
 * visitors with their chats and messages, and last the page events, one table per month. The owner
 * and sites go in singly because their generated ids are needed, while the bulk rows pass through
 * BulkInsert. The first error ends the run, and rows already written are not removed here.
 */
#include "seed.h"

#include <ctime>
#include <random>
#include <string>

#include "handlers/common/auth_session.h"
#include "infra/db/row_reader.h"
#include "platform/random_hex.h"
#include "services/sites/site_keys.h"
#include "services/visitors/visitor_events.h"

namespace quendal::eventsbench {
namespace {

constexpr int64_t kDay = 86400;
constexpr int kRowsPerInsert = 2000;
constexpr int kMessagesPerChat = 4;
constexpr int kChatDays = 30;

// Each list has five entries because Seed indexes them modulo 5. The empty strings give some
// visitors no browser or country, and desktop and mobile stand twice to make them more frequent
// than tablet.
const char* const kBrowsers[] = {"Chrome", "Safari", "Firefox", "Edge", ""};
const char* const kOs[] = {"Windows", "macOS", "iOS", "Android", "Linux"};
const char* const kDevices[] = {"desktop", "mobile", "tablet", "desktop", "mobile"};
const char* const kCountries[] = {"China", "United States", "Germany", "Japan", ""};

// Buffers multi-row INSERTs of one table and sends each full batch.
class BulkInsert {
 public:
  BulkInsert(DbPool& pool, std::string head) : pool_(pool), head_(std::move(head)) {}
  // Sends the batch by itself when the 2000th row arrives. There is no flush on destruction, so
  // the caller must call Flush after its last row or the rest is lost.
  Status Add(const std::string& row) {
    values_ += values_.empty() ? "" : ",";
    values_ += row;
    if (++rows_ >= kRowsPerInsert) return Flush();
    return Status::Ok();
  }
  // Does nothing on an empty batch, so a final call is fine when the row count is an exact
  // multiple of the batch size. The buffer is emptied before the result is checked, so a failed
  // batch is not sent again.
  Status Flush() {
    if (rows_ == 0) return Status::Ok();
    Result<int64_t> done = pool_.Exec(head_ + values_);
    values_.clear();
    rows_ = 0;
    if (!done.ok()) return done.error();
    return Status::Ok();
  }

 private:
  DbPool& pool_;
  std::string head_;
  std::string values_;
  int rows_ = 0;
};

// COALESCE turns the NULL that MAX gives on an empty table into 0, so numbering then begins at 1.
Result<int64_t> MaxId(Database& db, const std::string& table) {
  Result<std::optional<DbValue>> v = db.GetOnePrepared("SELECT COALESCE(MAX(id), 0) FROM " + table);
  if (!v.ok()) return v.error();
  return ValueInt(*v);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }  // only for the program's own plain texts

// The first second of the local month `back` months before the month of
// `now`.
int64_t MonthStart(int64_t now, int back) {
  const std::time_t at = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&at, &tm);
  // Moving to day 1 first matters: the 31st carried into a shorter month would spill into the next
  // one.
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // This may go below zero, and mktime then borrows from the year: February (1) with back 3 gives
  // -2, which is November of the previous year.
  tm.tm_mon -= back;
  // Lets mktime work out daylight saving for the target date instead of keeping the setting of
  // `now`.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

Result<Fixture> Seed(Database& db, DbPool& pool, const Options& o, int64_t now) {
  Fixture fx;
  // The fixed seed repeats the same draws on each run with the same options; the token and site
  // keys do not come from this generator.
  std::mt19937_64 rng(20261227);

  Result<std::string> token = RandomHex(32);
  if (!token.ok()) return token.error();
  Result<int64_t> owner = db.InsertPrepared(
      "INSERT INTO qd_users (username, email, password, role, status, max_sites, login_token, token_expire_at,"
      " created_at, updated_at) VALUES ('events_bench', 'events@bench.test', '', 2, 1, ?, ?, ?, ?, ?)",
      {o.sites, LoginTokenDigest(*token), now + kDay, now, now});
  if (!owner.ok()) return owner.error();
  fx.owner_id = *owner;
  // The cookie carries the token itself, while the user row holds only its digest.
  fx.cookie = "qd_token=" + *token + "; qd_uid=" + std::to_string(*owner) + "; qd_uname=events_bench";

  for (int s = 0; s < o.sites; ++s) {
    const std::string key = GenerateSiteKey();
    Result<int64_t> site = db.InsertPrepared(
        "INSERT INTO qd_sites (user_id, site_key, site_secret, name, allowed_domains, widget_config, notify_config,"
        " status, created_at, updated_at) VALUES (?, ?, ?, ?, '', '{}', '{}', 1, ?, ?)",
        {fx.owner_id, key, GenerateSiteSecret(), "Events site " + std::to_string(s + 1), now, now});
    if (!site.ok()) return site.error();
    // Both lists grow together, so the same index gives a site's id and its key.
    fx.site_ids.push_back(*site);
    fx.site_keys.push_back(key);
  }

  // Visitors, one chat each with a few messages, over the last 30 days.
  Result<int64_t> visitor_base = MaxId(db, "qd_visitors");
  Result<int64_t> session_base = MaxId(db, "qd_sessions");
  if (!visitor_base.ok()) return visitor_base.error();
  if (!session_base.ok()) return session_base.error();
  BulkInsert visitors(pool,
                      "INSERT INTO qd_visitors (id, site_id, visitor_token, browser, os, device_type, ip_country,"
                      " referrer, first_seen_at, last_seen_at) VALUES ");
  BulkInsert sessions(pool,
                      "INSERT INTO qd_sessions (id, site_id, visitor_id, status, referrer, created_at, updated_at,"
                      " closed_at, last_message_at) VALUES ");
  // Four messages per chat fill a batch after 500 chats, long before the sessions batch is full,
  // so messages can reach the database ahead of the sessions they name.
  BulkInsert messages(pool, "INSERT INTO qd_messages (session_id, sender_type, content, created_at) VALUES ");
  // Widening before the multiplication keeps large option values from overflowing int.
  const int64_t total_visitors = static_cast<int64_t>(o.sites) * o.visitors_per_site;
  for (int64_t i = 0; i < total_visitors; ++i) {
    const int64_t site = fx.site_ids[static_cast<size_t>(i % o.sites)];
    // Ids are assigned here, continuing after the highest one found, so that sessions, messages
    // and events can refer to rows still waiting in a buffer. With a base of 500, i = 0 becomes
    // 501. This relies on nothing else inserting into these tables during the run.
    const int64_t vid = *visitor_base + 1 + i;
    const int64_t sid = *session_base + 1 + i;
    const int64_t at = now - static_cast<int64_t>(rng() % (kChatDays * kDay));
    // Browser, device and referrer follow i % 5, while the system changes every 5 visitors and the
    // country every 7, which mixes the combinations. For i = 7 the row is Firefox, macOS, tablet,
    // United States.
    const int k = static_cast<int>(i % 5);
    const std::string referrer = k == 1 ? "" : "https://ref" + std::to_string(k) + ".test/";
    if (Status st = visitors.Add("(" + std::to_string(vid) + "," + std::to_string(site) + "," +
                                 Quote("bench" + std::to_string(vid)) + "," + Quote(kBrowsers[k]) + "," +
                                 Quote(kOs[(i / 5) % 5]) + "," + Quote(kDevices[k]) + "," +
                                 Quote(kCountries[(i / 7) % 5]) + "," + Quote(referrer) + "," + std::to_string(at) +
                                 "," + std::to_string(at) + ")");
        !st) {
      return st.error();
    }
    // One chat in ten gets status 0 and a closed_at of 0; the others get status 2 and close 900
    // seconds after they began.
    const int status = i % 10 == 0 ? 0 : 2;
    if (Status st = sessions.Add("(" + std::to_string(sid) + "," + std::to_string(site) + "," + std::to_string(vid) +
                                 "," + std::to_string(status) + "," + Quote(referrer) + "," + std::to_string(at) + "," +
                                 std::to_string(at + 900) + "," + std::to_string(status == 2 ? at + 900 : 0) + "," +
                                 std::to_string(at + 900) + ")");
        !st) {
      return st.error();
    }
    for (int m = 0; m < kMessagesPerChat; ++m) {
      if (Status st = messages.Add("(" + std::to_string(sid) + "," + std::to_string(1 + m % 3) + ",'hello'," +
                                   std::to_string(at + m * 60) + ")");
          !st) {
        return st.error();
      }
    }
    ++fx.sessions;
    fx.messages += kMessagesPerChat;
  }
  // Sends the partly filled batches that Add left behind.
  for (BulkInsert* b : {&visitors, &sessions, &messages}) {
    if (Status st = b->Flush(); !st) return st.error();
  }
  fx.trail_visitor = *visitor_base + 1;
  fx.trail_session = *session_base + 1;

  // The page events: the main table holds the current month, a monthly table
  // each earlier month. The trail visitor has a few events in every table.
  const int tables = o.months + 1;
  // The division drops the remainder: 2,000,000 events over 13 tables give 153,846 each, 1,999,998
  // in all.
  const int64_t per_table = o.events / tables;
  for (int back = 0; back < tables; ++back) {
    const int64_t start = MonthStart(now, back);
    // The end is inclusive: now for the current month, otherwise the last second before the next
    // month starts. The span is therefore at least 1, as the modulo below requires.
    const int64_t end = back == 0 ? now : MonthStart(now, back - 1) - 1;
    const std::string table = back == 0 ? std::string(kVisitorEventTable) : VisitorEventTableForUnix(start, now);
    if (Status st = EnsureVisitorEventTable(db, table); !st) return st.error();
    fx.tables.push_back(table);
    BulkInsert events(pool, "INSERT INTO " + table +
                                " (visitor_id, site_id, event_type, url, title, duration_sec, created_at) VALUES ");
    const int64_t span = end - start + 1;
    for (int64_t n = 0; n < per_table; ++n) {
      // The first three rows of each table go to visitor index 0, the trail visitor, so it has
      // events there whatever the random draws give.
      const int64_t v = n < 3 ? 0 : static_cast<int64_t>(rng() % static_cast<uint64_t>(total_visitors));
      // Uses the same modulo as the visitor loop, so an event carries the site its visitor belongs
      // to.
      const int64_t site = fx.site_ids[static_cast<size_t>(v % o.sites)];
      const int64_t page = static_cast<int64_t>(rng() % 200);
      const int64_t at = start + static_cast<int64_t>(rng() % static_cast<uint64_t>(span));
      if (Status st = events.Add("(" + std::to_string(*visitor_base + 1 + v) + "," + std::to_string(site) +
                                 ",'page_view','https://shop.test/p/" + std::to_string(page) + "','Page " +
                                 std::to_string(page) + "',0," + std::to_string(at) + ")");
          !st) {
        return st.error();
      }
    }
    // The buffer belongs to this table alone and must be sent before it goes out of scope.
    if (Status st = events.Flush(); !st) return st.error();
  }
  return fx;
}

}  // namespace quendal::eventsbench
