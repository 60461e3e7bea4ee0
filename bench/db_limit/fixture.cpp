/*
 * Sets up the rows the message load needs, in one transaction. It reads the active sites first and
 * stops if there are too few, then inserts each visitor before its session, because the session
 * row carries the visitor's generated id. The site and visitor ids it collects are what RunLoad
 * later passes to SendVisitorMessage.
 */
#include "fixture.h"

#include <string_view>

#include "platform/random_hex.h"

namespace quendal::dblimit {
namespace {

struct Site {
  int64_t id = 0;
  int64_t owner_id = 0;
};

// Takes the value as signed or unsigned, since a column can arrive as either; a missing column or
// another type reads as 0 instead of failing.
int64_t IntColumn(const DbRow& row, const std::string& name) {
  const auto it = row.find(name);
  if (it == row.end()) return 0;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&it->second)) return static_cast<int64_t>(*u);
  return 0;
}

Result<std::vector<Site>> ActiveSites(DbConn& conn, int count) {
  auto rows = conn.GetAllPrepared("SELECT id, user_id FROM qd_sites WHERE status = 1 ORDER BY id LIMIT ?",
                                  {int64_t{count}});
  if (!rows) return Error{"reading qd_sites: " + rows.error().message};
  if (rows->size() < static_cast<size_t>(count)) {
    return Error{"--sites " + std::to_string(count) + ": only " + std::to_string(rows->size()) +
                 " active sites in qd_sites"};
  }
  std::vector<Site> sites;
  for (const DbRow& row : *rows) sites.push_back({IntColumn(row, "id"), IntColumn(row, "user_id")});
  return sites;
}

}  // namespace

Result<std::vector<VisitorRef>> CreateVisitors(DbPool& pool, int sites, int visitors, int64_t now) {
  // Tokens of one run share a random prefix, so runs on one database never
  // collide with each other or with the widget's tokens.
  auto run_tag = RandomHex(6);
  if (!run_tag) return run_tag.error();

  std::vector<VisitorRef> created;
  Status done = pool.WithTransaction([&](DbConn& conn) -> Status {
    auto found = ActiveSites(conn, sites);
    if (!found) return found.error();
    for (int i = 0; i < visitors; ++i) {
      // With 3 sites, visitors 0 to 4 go to sites 0, 1, 2, 0, 1. The remainder needs at least one
      // site, which ParseOptions ensures by refusing --sites below 1.
      const Site& site = (*found)[static_cast<size_t>(i) % found->size()];
      const std::string token = "dblimit-" + *run_tag + "-" + std::to_string(i);
      auto visitor = conn.InsertPrepared(
          "INSERT INTO qd_visitors (site_id, visitor_token, visit_count, first_seen_at, last_seen_at)"
          " VALUES (?, ?, 1, ?, ?)",
          {site.id, token, now, now});
      if (!visitor) return Error{"inserting a visitor: " + visitor.error().message};
      // Status 1 is among the statuses SendVisitorMessage searches for, so its first statement
      // finds this session.
      auto session = conn.InsertPrepared(
          "INSERT INTO qd_sessions (site_id, visitor_id, agent_id, status, source_url, referrer, unread_agent,"
          " unread_visitor, last_message_at, closed_at, created_at, updated_at)"
          " VALUES (?, ?, ?, 1, '', '', 0, 0, ?, 0, ?, ?)",
          {site.id, *visitor, site.owner_id, now, now, now});
      if (!session) return Error{"inserting a session: " + session.error().message};
      created.push_back({site.id, *visitor});
    }
    return Status::Ok();
  });
  if (!done) return done.error();
  return created;
}

}  // namespace quendal::dblimit
