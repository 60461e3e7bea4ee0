// The SQL texts below are copied from the server and must stay identical to
// it. In order, they are what HandleWidgetInit (src/handlers/widget/
// widget_api.cpp) issues for a returning visitor whose site record is cached
// and current, without identity fields and without an open session:
//   1. LoadActiveSiteUpdatedAt  (src/services/sites/site_store.cpp), through
//                               GetSiteByKey and LoadWidgetSiteRecord
//   2. FindVisitorByToken       (src/services/visitors/chat_visitors.cpp),
//                               through GetOrCreateVisitorIdent
//   3. RefreshVisitor           (same file): the visit counted
//   4. LoadVisitorSummary       (same file)
//   5. GetOpenSession           (src/services/chat/chat_sessions.cpp, its open
//                               statuses from OpenSessionStatusesSQL)
// Without an open session the service payload is built from the hub's
// state alone; an empty identity writes nothing.
#include "init_path.h"

#include <string_view>

#include "platform/random_hex.h"

namespace quendal::dblimit {
namespace {

constexpr std::string_view kSiteUpdatedAt = "SELECT updated_at FROM qd_sites WHERE site_key = ? AND status = ?";

constexpr std::string_view kFindVisitor = "SELECT id FROM qd_visitors WHERE site_id = ? AND visitor_token = ?";

constexpr std::string_view kRefreshVisitor =
    "UPDATE qd_visitors SET ip_last = ?, ip_country = ?, ip_region = ?, ip_city = ?, ip_country_code = ?,"
    " ua_raw = ?, browser = ?, os = ?, device_type = ?, last_seen_at = ?, visit_count = visit_count + 1"
    " WHERE id = ?";

constexpr std::string_view kVisitorSummary =
    "SELECT visitor_token, name, email, external_user_id, identity_verified FROM qd_visitors WHERE id = ?";

constexpr std::string_view kOpenSession =
    "SELECT id FROM qd_sessions WHERE site_id = ? AND visitor_id = ? AND status IN (0, 1)"
    " ORDER BY id DESC LIMIT 1";

constexpr int64_t kSiteStatusActive = 1;  // qd_sites.status

// What the server writes for the load generator's loopback address and its
// desktop browser's User-Agent.
constexpr std::string_view kClientIp = "127.0.0.1";
constexpr std::string_view kLoopbackCountry = "本地";
constexpr std::string_view kLoopbackCode = "LOCAL";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

std::optional<int64_t> AsInt(const DbValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

}  // namespace

Status InitReturningVisitor(DbConn& conn, const ReturningVisitor& visitor, int64_t now) {
  auto site = conn.GetRowPrepared(kSiteUpdatedAt, {visitor.site_key, kSiteStatusActive});
  if (!site) return Error{"site record: " + site.error().message};
  if (!*site) return Error{"site record: site " + visitor.site_key + " not found"};

  auto found = conn.GetOnePrepared(kFindVisitor, {visitor.site_id, visitor.visitor_token});
  if (!found) return Error{"find visitor: " + found.error().message};
  const std::optional<int64_t> id = *found ? AsInt(**found) : std::nullopt;
  if (!id || *id != visitor.visitor_id) return Error{"find visitor: token " + visitor.visitor_token + " not found"};

  auto changed = conn.UpdatePrepared(kRefreshVisitor, {kClientIp, kLoopbackCountry, "", "", kLoopbackCode, kUserAgent,
                                                       "Chrome", "Windows", "desktop", now, *id});
  if (!changed) return Error{"refresh visitor: " + changed.error().message};

  auto summary = conn.GetRowPrepared(kVisitorSummary, {*id});
  if (!summary) return Error{"visitor summary: " + summary.error().message};
  if (!*summary) return Error{"visitor summary: visitor " + std::to_string(*id) + " not found"};

  auto open = conn.GetOnePrepared(kOpenSession, {visitor.site_id, *id});
  if (!open) return Error{"open session: " + open.error().message};
  return Status::Ok();
}

Result<std::vector<ReturningVisitor>> CreateReturningVisitors(DbPool& pool, int sites, int visitors, int64_t now) {
  auto run_tag = RandomHex(6);
  if (!run_tag) return run_tag.error();
  std::vector<ReturningVisitor> created;
  Status done = pool.WithTransaction([&](DbConn& conn) -> Status {
    auto rows = conn.GetAllPrepared("SELECT id, site_key FROM qd_sites WHERE status = ? ORDER BY id LIMIT ?",
                                    {kSiteStatusActive, int64_t{sites}});
    if (!rows) return Error{"reading qd_sites: " + rows.error().message};
    if (rows->size() < static_cast<size_t>(sites)) {
      return Error{"--sites " + std::to_string(sites) + ": only " + std::to_string(rows->size()) +
                   " active sites in qd_sites"};
    }
    for (int i = 0; i < visitors; ++i) {
      const DbRow& site = (*rows)[static_cast<size_t>(i) % rows->size()];
      ReturningVisitor v;
      if (const auto it = site.find("id"); it != site.end()) v.site_id = AsInt(it->second).value_or(0);
      if (const auto it = site.find("site_key"); it != site.end()) {
        if (const auto* text = std::get_if<std::string>(&it->second)) v.site_key = *text;
      }
      // 32 characters, as the server's own tokens; a prefix of its own so
      // that runs on one database never collide.
      v.visitor_token = "dbinit" + *run_tag + std::to_string(1000000000 + i);
      v.visitor_token.resize(32, '0');
      auto id = conn.InsertPrepared(
          "INSERT INTO qd_visitors (site_id, visitor_token, visit_count, first_seen_at, last_seen_at)"
          " VALUES (?, ?, 1, ?, ?)",
          {v.site_id, v.visitor_token, now, now});
      if (!id) return Error{"inserting a visitor: " + id.error().message};
      v.visitor_id = *id;
      created.push_back(std::move(v));
    }
    return Status::Ok();
  });
  if (!done) return done.error();
  return created;
}

}  // namespace quendal::dblimit
