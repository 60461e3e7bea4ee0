// Single-use deep links of IM alerts into the agent console. Each link holds
// a 48-hex-character token, valid for kAgentLinkLifetimeSeconds, that names
// the user it may log in; the console spends it once.
//
//   link: SiteURL (trailing "/" removed) +
//         "/agent?session_id=%d&from=%s&t=%s&action=%s"
//   from: the channel word ("dingtalk", "feishu", "telegram"), "im" when blank
//   action: "accept" or "snooze", "accept" when blank
//
// Rows of qd_agent_link_tokens are only inserted and marked used.
//
// Thread-safety: every function may run on any thread at once on the
// caller's database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/db/database.h"

namespace quendal {

// Seconds a link stays valid after it was made.
inline constexpr int64_t kAgentLinkLifetimeSeconds = 600;

// 24 bytes from the cryptographic random source as 48 lower-case hex digits;
// "" in the unlikely case that the source fails.
std::string GenerateLinkToken();

// Makes a token row (session, user as agent_id, valid for
// kAgentLinkLifetimeSeconds from `now`, unused) and gives the link; the
// insert's outcome is not looked at, so the link is made even when its row
// was not stored (and no row is stored when no token could be made).
std::string BuildAgentDeepLink(Database& db, int64_t session_id, int64_t user_id, std::string_view action,
                               std::string_view channel, int64_t now);

// The user a token stored without one logs in: the session's agent when it
// has one, else the owner of the session's site; 0 when none.
int64_t ResolveAgentLinkLoginUser(Database& db, int64_t session_id);

// What spending a token gave.
struct AgentLinkLogin {
  bool ok = false;
  int64_t user_id = 0;
  std::string username;
};

// Spends the token (trimmed) for that session at the Unix time `now`: the
// row must exist for this token and session, not be past expires_at at
// `now` and be unused; its user (the row's agent_id, else
// ResolveAgentLinkLoginUser) must be active. The token is then marked used
// (used_at `now`) by an update conditional on used_at still being 0, which
// must change a row. Any failure gives {false, 0, ""}; a token of a
// disabled user stays unused.
AgentLinkLogin ConsumeAgentLinkToken(Database& db, std::string_view token, int64_t session_id, int64_t now);

// Records a deep-link login at `now` in the notification event log (channel
// "agent_link", event "link_auto_login", target "user:%d ip:%s"). Failures
// are ignored.
void RecordLinkAutoLoginEvent(Database& db, int64_t session_id, int64_t user_id, std::string_view client_ip,
                              int64_t now);

// The site's takeover snooze in seconds: takeover_snooze_minutes of the first
// ready IM channel of the session's site (DingTalk, Feishu, Telegram) after
// its defaults, a value of 0 or less counting as the default, in seconds;
// the default for ids below 1 and for a session that cannot be read.
int64_t SessionTakeoverSnoozeSeconds(Database& db, int64_t session_id);

// Holds the session's alerts back until `until` (Unix seconds): sets
// qd_sessions.im_snooze_until when both values are at least 1. Failures are
// ignored.
void SetSessionIMSnooze(Database& db, int64_t session_id, int64_t until);

}  // namespace quendal
