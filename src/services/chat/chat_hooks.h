// The chat core's calls into the subsystems built beside it: IM alerts and
// outbound webhooks, automatic answers, the visitor's place, page-view
// events, the attachment records of image and file messages, and the tasks
// of its own that the automatic answer runs on.
//
// Start-up installs the implementations once with SetChatHooks; until then
// (and for every hook left empty) the defaults below apply, which do
// nothing, find nothing or refuse. Hooks may be called from any thread at
// the same time and must not throw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "platform/result.h"
#include "services/chat/chat_types.h"

namespace quendal {

// IM alerts and outbound webhooks. Both return at once; the work runs on
// tasks of the notification subsystem.
struct ChatNotifyHooks {
  // A visitor message was stored in `session_id` (text as the visitor sent
  // it; `is_new_session` when the message opened the session), on a site
  // whose notify settings are `notify_config` as stored.
  std::function<void(int64_t session_id, const std::string& text, bool is_new_session,
                     const std::string& notify_config)>
      notify_visitor_message;
  // Posts `event` ("message.new", "session.created") with `payload` to the
  // webhooks of the site owner `owner_user_id`.
  std::function<void(int64_t owner_user_id, const std::string& event, const nlohmann::json& payload)> dispatch_webhooks;
};

// FAQ and AI answers to a visitor's text.
struct ChatAutoAnswerHooks {
  // The answer of the site's FAQ entry matching `text`, or nothing.
  std::function<std::optional<std::string>(Database& db, int64_t site_id, const std::string& text)> match_faq;
  // True when the widget settings switch AI answers on and carry an API key
  // that is not blank.
  std::function<bool(const std::string& widget_config)> ai_enabled;
  // The AI's answer to `text` with the settings of `widget_config`.
  std::function<Result<std::string>(const std::string& text, const std::string& widget_config)> generate_ai_reply;
};

// The place of a client address (empty fields when unknown).
struct VisitorPlace {
  std::string country;
  std::string region;
  std::string city;
  std::string country_code;
};

// One page event of a visitor, as the visitor-event store takes it.
struct ChatPageEvent {
  int64_t visitor_id = 0;
  int64_t site_id = 0;
  std::string event_type;  // "" is stored as "page_view"
  std::string url;
  std::string title;
  int64_t duration_seconds = 0;
  int64_t created_at = 0;
};

// The content of an image or file message as it is stored.
struct StoredAttachment {
  std::string content;   // the attachment record's JSON
  std::string msg_type;  // "image" or "file", decided by the record
};

// The attachment records that image and file messages carry as content.
struct AttachmentContentHooks {
  // Reads a client's attachment content and gives what is stored; its
  // error is the error of the message. Without it every image or file
  // content is refused with "invalid attachment".
  std::function<Result<StoredAttachment>(const std::string& content)> parse_for_store;
  // The stored content with the attachment's address made absolute; the
  // content unchanged when it is no attachment record. Without it the
  // content is delivered as stored.
  std::function<std::string(const std::string& content)> absolutize;
};

struct ChatHooks {
  ChatNotifyHooks notify;
  ChatAutoAnswerHooks auto_answer;
  // The place of a client address; without it the place is unknown.
  std::function<VisitorPlace(const std::string& ip)> lookup_place;
  // Stores a page event; its failure is ignored by the caller.
  std::function<Status(const ChatPageEvent& event)> record_page_event;
  AttachmentContentHooks attachments;
  // Runs `task` on a task of its own without waiting for it, handing it a
  // database and hub that live until it ends: `db` and `hub` are the
  // caller's, which a runner may pass on when they outlive the task, or it
  // hands the task the process's handles in force when the task runs.
  // Without it a detached thread runs the task with the caller's handles.
  std::function<void(Database& db, Hub& hub, std::function<void(Database&, Hub&)> task)> run_background;
};

// Installs the hooks (replacing all earlier ones). Safe while chat work runs:
// work already under way keeps the set it started with.
void SetChatHooks(ChatHooks hooks);

// The hooks in force (never null).
std::shared_ptr<const ChatHooks> CurrentChatHooks();

// Each call goes through the hook in force, or its default.
void ChatNotifyVisitorMessage(int64_t session_id, const std::string& text, bool is_new_session,
                              const std::string& notify_config);
void ChatDispatchWebhooks(int64_t owner_user_id, const std::string& event, const nlohmann::json& payload);
std::optional<std::string> ChatMatchFAQAnswer(Database& db, int64_t site_id, const std::string& text);
bool ChatAIEnabled(const std::string& widget_config);
Result<std::string> ChatGenerateAIReply(const std::string& text, const std::string& widget_config);
VisitorPlace ChatLookupPlace(const std::string& ip);
Status ChatRecordPageEvent(const ChatPageEvent& event);
Result<StoredAttachment> ChatParseAttachmentForStore(const std::string& content);
std::string ChatAbsolutizeAttachment(const std::string& content);
void ChatRunBackground(Database& db, Hub& hub, std::function<void(Database&, Hub&)> task);

}  // namespace quendal
