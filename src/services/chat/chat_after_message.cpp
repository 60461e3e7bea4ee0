/*
 * Does the follow-up work for a visitor's message: alerts and webhooks first, then perhaps an
 * automatic answer in a background task. An FAQ match wins; the AI is asked only if the widget
 * configuration and the owner's plan allow it. A reply is stored first and then broadcast from its
 * stored row. Failures end the work silently, as nothing is returned to the caller.
 */
#include "services/chat/chat_after_message.h"

#include "platform/text/unicode_space.h"
#include "services/chat/chat_hooks.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_types.h"
#include "services/accounts/plans.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

// False only when the owner's account row was read and its plan has
// neither the "ai" feature nor is the trial.
bool PlanAllowsAI(Database& db, int64_t owner_user_id, int64_t now) {
  if (owner_user_id <= 0) return true;
  auto row = db.GetRowPrepared(
      "SELECT plan_id, plan_expires_at, features_json, max_sites, max_sessions_month, history_retention_days"
      " FROM qd_users WHERE id = ?",
      {owner_user_id});
  // A failed query or a missing account counts as allowed, so a database fault does not turn
  // automatic answers off.
  if (!row.ok() || !row->has_value()) return true;
  const UserPlan plan = ResolveUserPlan(db, &**row, now);
  const auto ai = plan.features.find("ai");
  return (ai != plan.features.end() && ai->second) || plan.effective_plan_id == "trial";
}

}  // namespace

void AfterVisitorMessage(Database& db, Hub& hub, int64_t session_id, std::string_view text, bool is_new_session,
                         ChatClock clock) {
  if (session_id <= 0) return;
  // The background task may run after the caller's text is gone, so it needs its own copy.
  const std::string content(text);

  // One read serves the automatic answer, the IM alerts (the site's notify
  // settings) and the webhooks (whether the owner has any enabled): a site
  // with neither costs the message no further statement.
  auto row = db.GetRowPrepared(kAfterVisitorMessageSQL, {session_id});
  if (!row.ok() || !row->has_value()) return;
  const DbRow& r = **row;
  const int64_t site_id = RowInt(r, "site_id");
  const int64_t owner = RowInt(r, "owner_id");

  ChatNotifyVisitorMessage(session_id, content, is_new_session, RowText(r, "notify_config"));
  if (RowInt(r, "has_webhooks") != 0) {
    ChatDispatchWebhooks(
        owner, "message.new",
        {{"session_id", session_id}, {"site_id", site_id}, {"content", content}, {"is_new_session", is_new_session}});
    // A first message sends both events, "message.new" before "session.created".
    if (is_new_session) {
      ChatDispatchWebhooks(owner, "session.created", {{"session_id", session_id}, {"site_id", site_id}});
    }
  }
  // Only a queued session without an agent gets an automatic answer; an agent_id of 12, for
  // example, ends it here.
  if (RowInt(r, "status") != SessionStatusQueued || RowInt(r, "agent_id") > 0) return;

  std::string widget_config = RowText(r, "widget_config");
  // The task captures values only and uses the database and hub it is handed, not this call's
  // references.
  ChatRunBackground(db, hub,
                    [session_id, site_id, owner, widget_config = std::move(widget_config), content,
                     clock = std::move(clock)](Database& task_db, Hub& task_hub) {
                      TryAutoReply(task_db, task_hub, session_id, site_id, owner, widget_config, content, clock);
                    });
}

void TryAutoReply(Database& db, Hub& hub, int64_t session_id, int64_t site_id, int64_t owner_user_id,
                  const std::string& widget_config, const std::string& text, const ChatClock& clock) {
  if (std::optional<std::string> faq = ChatMatchFAQAnswer(db, site_id, text)) {
    PostBotReply(db, hub, session_id, *faq, owner_user_id, clock());
    return;
  }
  if (!ChatAIEnabled(widget_config)) return;
  if (!PlanAllowsAI(db, owner_user_id, clock())) return;
  Result<std::string> answer = ChatGenerateAIReply(text, widget_config);
  // The clock is read again after the answer was generated, so the message carries the time of
  // posting.
  if (answer.ok() && !text::IsBlank(*answer)) PostBotReply(db, hub, session_id, *answer, owner_user_id, clock());
}

void PostBotReply(Database& db, Hub& hub, int64_t session_id, std::string_view text, int64_t owner_user_id,
                  int64_t now) {
  Result<int64_t> id = InsertMessageTyped(db, session_id, SenderSystem, 0, kMsgTypeText, text, now);
  if (!id.ok()) return;
  // If the row cannot be read back, the reply stays stored but is not broadcast.
  if (std::optional<DbRow> row = LoadMessageRow(db, *id)) {
    BroadcastNewMessage(hub, session_id, MessagePayload(*row), false, owner_user_id);
  }
}

}  // namespace quendal
