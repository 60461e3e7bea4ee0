/*
 * Keeps one process-wide set of hooks behind a mutex and routes the chat core's outside calls
 * through it. A call takes a shared pointer to the current set, releases the lock and only then
 * runs its hook, so a slow hook does not block SetChatHooks and a replaced set lives until its
 * last call returns. Each wrapper tests its hook first, because calling an empty std::function
 * throws.
 */
#include "services/chat/chat_hooks.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quendal {
namespace {

struct HookState {
  std::mutex mu;
  // Starts as an empty set, not null, so callers can use the pointer before start-up has installed
  // anything.
  std::shared_ptr<const ChatHooks> hooks = std::make_shared<const ChatHooks>();
};

// A function-local static is built on first use, and C++ guarantees that this happens once even
// when threads race for it.
HookState& State() {
  static HookState state;
  return state;
}

}  // namespace

void SetChatHooks(ChatHooks hooks) {
  // The new set is built before the lock is taken, which keeps the allocation outside it.
  auto next = std::make_shared<const ChatHooks>(std::move(hooks));
  HookState& s = State();
  std::lock_guard lock(s.mu);
  s.hooks = std::move(next);
}

std::shared_ptr<const ChatHooks> CurrentChatHooks() {
  HookState& s = State();
  std::lock_guard lock(s.mu);
  return s.hooks;
}

void ChatNotifyVisitorMessage(int64_t session_id, const std::string& text, bool is_new_session,
                              const std::string& notify_config) {
  const auto h = CurrentChatHooks();
  if (h->notify.notify_visitor_message) {
    h->notify.notify_visitor_message(session_id, text, is_new_session, notify_config);
  }
}

void ChatDispatchWebhooks(int64_t owner_user_id, const std::string& event, const nlohmann::json& payload) {
  const auto h = CurrentChatHooks();
  if (h->notify.dispatch_webhooks) h->notify.dispatch_webhooks(owner_user_id, event, payload);
}

std::optional<std::string> ChatMatchFAQAnswer(Database& db, int64_t site_id, const std::string& text) {
  const auto h = CurrentChatHooks();
  if (!h->auto_answer.match_faq) return std::nullopt;
  return h->auto_answer.match_faq(db, site_id, text);
}

bool ChatAIEnabled(const std::string& widget_config) {
  const auto h = CurrentChatHooks();
  return h->auto_answer.ai_enabled && h->auto_answer.ai_enabled(widget_config);
}

Result<std::string> ChatGenerateAIReply(const std::string& text, const std::string& widget_config) {
  const auto h = CurrentChatHooks();
  // Unlike the FAQ lookup, which simply finds nothing, a missing AI hook is an error the caller
  // has to handle.
  if (!h->auto_answer.generate_ai_reply) return Error{"ai answers not available"};
  return h->auto_answer.generate_ai_reply(text, widget_config);
}

VisitorPlace ChatLookupPlace(const std::string& ip) {
  const auto h = CurrentChatHooks();
  if (!h->lookup_place) return {};
  return h->lookup_place(ip);
}

Status ChatRecordPageEvent(const ChatPageEvent& event) {
  const auto h = CurrentChatHooks();
  if (!h->record_page_event) return Status::Ok();
  return h->record_page_event(event);
}

Result<StoredAttachment> ChatParseAttachmentForStore(const std::string& content) {
  const auto h = CurrentChatHooks();
  // Storing refuses without a hook, since nothing could check the content;
  // ChatAbsolutizeAttachment passes its content through instead.
  if (!h->attachments.parse_for_store) return Error{std::string(kErrInvalidAttachmentContent)};
  return h->attachments.parse_for_store(content);
}

std::string ChatAbsolutizeAttachment(const std::string& content) {
  const auto h = CurrentChatHooks();
  if (!h->attachments.absolutize) return content;
  return h->attachments.absolutize(content);
}

void ChatRunBackground(Database& db, Hub& hub, std::function<void(Database&, Hub&)> task) {
  const auto h = CurrentChatHooks();
  if (h->run_background) {
    h->run_background(db, hub, std::move(task));
    return;
  }
  try {
    // The detached thread holds only references, so both handles must outlive the task. The catch
    // covers a failure to start the thread; an exception thrown inside the task would end the
    // process.
    std::thread([&db, &hub, task = std::move(task)] { task(db, hub); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task is dropped, as any failure of it would be.
  }
}

}  // namespace quendal
