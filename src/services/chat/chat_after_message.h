// What follows a visitor's message once it is stored and published: the IM
// alert, the owner's webhooks, and an automatic answer while nobody has
// taken the session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "services/chat/chat_types.h"

namespace quendal {

// The one row AfterVisitorMessage reads: the session, its site's widget and
// notify settings, and whether the site's owner has an enabled webhook.
inline constexpr std::string_view kAfterVisitorMessageSQL =
    "SELECT s.id AS id, s.site_id AS site_id, s.status AS status, s.agent_id AS agent_id,"
    " st.user_id AS owner_id, st.widget_config AS widget_config, st.notify_config AS notify_config,"
    " EXISTS (SELECT 1 FROM qd_webhooks w WHERE w.user_id = st.user_id AND w.enabled = 1) AS has_webhooks"
    " FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id WHERE s.id = ?";

// Called by every entry point right after BroadcastNewMessage, with the
// visitor's text as it arrived: starts the IM alert (with the site's notify
// settings); when the site owner has an enabled webhook, posts the webhooks
// "message.new" {session_id, site_id, content, is_new_session} and, for a
// new session, "session.created" {session_id, site_id};
// and, while the session is queued without an agent, runs TryAutoReply on
// a task of its own without waiting (ChatRunBackground, which hands it the
// database and hub it runs on) with `clock`, read when the task needs the
// time. Never fails its caller.
void AfterVisitorMessage(Database& db, Hub& hub, int64_t session_id, std::string_view text, bool is_new_session,
                         ChatClock clock);

// A FAQ answer, else (when the site's settings enable AI answers and the
// owner's plan has the feature "ai" or is the trial) an AI answer, posted
// with PostBotReply. An owner whose plan row cannot be read is not held
// back. `clock` gives the time of the plan check and, read again once the
// answer is ready (an AI answer takes a while), the reply's time. Every
// failure ends it silently.
void TryAutoReply(Database& db, Hub& hub, int64_t session_id, int64_t site_id, int64_t owner_user_id,
                  const std::string& widget_config, const std::string& text, const ChatClock& clock);

// Stores `text` as a system message (SenderSystem) at `now` and publishes
// it; an answer that sanitises to nothing is dropped.
void PostBotReply(Database& db, Hub& hub, int64_t session_id, std::string_view text, int64_t owner_user_id,
                  int64_t now);

}  // namespace quendal
