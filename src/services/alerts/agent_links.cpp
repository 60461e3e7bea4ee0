/*
 * Makes and spends the one-time tokens that let an alert's link log a user into the agent console,
 * and reads and sets the snooze of a session's alerts. BuildAgentDeepLink stores a token row tied
 * to a session and a user; ConsumeAgentLinkToken later finds that row, settles which user it
 * stands for and marks it used. The database holds all the state, so the conditional update that
 * marks a token used decides between simultaneous attempts.
 */
#include "services/alerts/agent_links.h"


#include <array>
#include <memory>
#include <optional>

#include "config/config.h"
#include "infra/db/database.h"
#include "platform/random_hex.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/alerts/site_notify_config.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr std::size_t kTokenBytes = 24;
constexpr int64_t kDefaultSnoozeSeconds = 300;

std::string WordOr(std::string_view value, std::string_view fallback) {
  const std::string_view trimmed = text::TrimSpace(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace

// An empty result stands for a failed random source, so callers must test for it before storing
// the token.
std::string GenerateLinkToken() {
  Result<std::string> token = RandomHex(kTokenBytes);
  return token.ok() ? std::move(*token) : std::string();
}

// Every call makes a fresh token with its own row, so an accept link and a snooze link for one
// alert are spent independently.
std::string BuildAgentDeepLink(Database& db, int64_t session_id, int64_t user_id, std::string_view action,
                               std::string_view channel, int64_t now) {
  const std::string token = GenerateLinkToken();
  // Without a token the link is still built, with an empty t value. ConsumeAgentLinkToken turns a
  // blank token away, so such a link logs nobody in.
  if (!token.empty()) {
    (void)db.InsertPrepared(
        "INSERT INTO qd_agent_link_tokens (token, session_id, agent_id, expires_at, used_at) VALUES (?, ?, ?, ?, 0)",
        {token, session_id, user_id, now + kAgentLinkLifetimeSeconds});
  }
  return http::TrimBaseURL(SiteURL()) + "/agent?session_id=" + std::to_string(session_id) +
         "&from=" + WordOr(channel, "im") + "&t=" + token + "&action=" + WordOr(action, "accept");
}

// The LEFT JOIN keeps a session whose site is gone, so its agent can still be found. The agent
// comes before the site's owner.
int64_t ResolveAgentLinkLoginUser(Database& db, int64_t session_id) {
  if (session_id < 1) return 0;
  auto row = db.GetRowPrepared(
      "SELECT s.agent_id AS agent_id, st.user_id AS owner_id FROM qd_sessions s"
      " LEFT JOIN qd_sites st ON st.id = s.site_id WHERE s.id = ?",
      {session_id});
  if (!row.ok() || !row->has_value()) return 0;
  const int64_t agent = RowInt(**row, "agent_id");
  if (agent > 0) return agent;
  const int64_t owner = RowInt(**row, "owner_id");
  return owner > 0 ? owner : 0;
}

// The checks run from cheapest to last resort, and the token is spent only after all of them
// passed, so a refusal along the way does not use it up.
AgentLinkLogin ConsumeAgentLinkToken(Database& db, std::string_view token, int64_t session_id, int64_t now) {
  const std::string_view t = text::TrimSpace(token);
  if (t.empty() || session_id < 1) return {};

  auto link = db.GetRowPrepared(
      "SELECT agent_id, expires_at, used_at FROM qd_agent_link_tokens WHERE token = ? AND session_id = ?",
      {t, session_id});
  if (!link.ok() || !link->has_value()) return {};
  const DbRow& row = **link;
  // The last second still counts: a token made at 1000 expires at 1600, passes at 1600 and is
  // refused at 1601.
  if (RowInt(row, "expires_at") < now) return {};
  if (RowInt(row, "used_at") > 0) return {};

  int64_t user_id = RowInt(row, "agent_id");
  if (user_id <= 0) user_id = ResolveAgentLinkLoginUser(db, session_id);
  if (user_id <= 0) return {};

  auto user = db.GetRowPrepared("SELECT id, username, status FROM qd_users WHERE id = ?", {user_id});
  if (!user.ok() || !user->has_value() || RowInt(**user, "status") != 1) return {};

  // Two requests can both have read used_at as 0 above, but only one update finds it still 0, and
  // the other changes no row and is refused. The time written must be above 0 for the mark to
  // count.
  auto spent =
      db.UpdatePrepared("UPDATE qd_agent_link_tokens SET used_at = ? WHERE token = ? AND used_at = 0", {now, t});
  if (!spent.ok() || *spent < 1) return {};
  return {true, user_id, RowText(**user, "username")};
}

void RecordLinkAutoLoginEvent(Database& db, int64_t session_id, int64_t user_id, std::string_view client_ip,
                              int64_t now) {
  const std::string target = "user:" + std::to_string(user_id) + " ip:" + std::string(client_ip);
  (void)db.InsertPrepared(
      "INSERT INTO qd_notify_events (session_id, channel, event_type, target, sent, error, merged_count, created_at)"
      " VALUES (?, 'agent_link', 'link_auto_login', ?, 1, '', 1, ?)",
      {session_id, target, now});
}

// The inner join gives no row for a session without a site, so that case ends at the default of
// 300 seconds as well.
int64_t SessionTakeoverSnoozeSeconds(Database& db, int64_t session_id) {
  if (session_id < 1) return kDefaultSnoozeSeconds;
  auto row = db.GetRowPrepared(
      "SELECT st.notify_config AS notify_config FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id"
      " WHERE s.id = ?",
      {session_id});
  if (!row.ok() || !row->has_value()) return kDefaultSnoozeSeconds;
  return SiteTakeoverSnoozeSeconds(RowText(**row, "notify_config"));
}

void SetSessionIMSnooze(Database& db, int64_t session_id, int64_t until) {
  if (session_id < 1 || until < 1) return;
  (void)db.UpdatePrepared("UPDATE qd_sessions SET im_snooze_until = ? WHERE id = ?", {until, session_id});
}

}  // namespace quendal
