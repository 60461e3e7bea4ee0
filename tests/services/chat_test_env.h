// Test environment of the chat code: a configuration in a temporary working
// directory (the widget cache lands there), a fresh database with the
// installation schema, the shipped language packs, recording chat hooks
// with automatic answers run inline, and hub connections that are
// unregistered again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "infra/ws/hub.h"
#include "services/account_test_env.h"
#include "services/chat/chat_hooks.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_types.h"

namespace quendal::testing {

// What the hooks were called with.
struct HookCalls {
  struct Notify {
    int64_t session_id;
    std::string text;
    bool is_new;
    std::string notify_config;
  };
  struct Webhook {
    int64_t owner;
    std::string event;
    nlohmann::json payload;
  };
  struct Faq {
    int64_t site_id;
    std::string text;
  };

  std::mutex mu;
  std::vector<Notify> notify;
  std::vector<Webhook> webhooks;
  std::vector<Faq> faq;
  std::vector<std::string> ai_texts;
  std::vector<std::string> places;  // addresses looked up
  std::vector<ChatPageEvent> page_events;
  int background_tasks = 0;

  // Behaviour the test chooses.
  std::optional<std::string> faq_answer;
  bool ai_on = false;
  std::string ai_answer = "AI says hi";
  VisitorPlace place{"China", "Zhejiang", "Hangzhou", "CN"};
};

// Installs hooks that record into `calls` (which must outlive them).
inline void InstallRecordingHooks(HookCalls& calls) {
  ChatHooks h;
  h.notify.notify_visitor_message = [&calls](int64_t session, const std::string& text, bool is_new,
                                              const std::string& notify_config) {
    std::lock_guard lock(calls.mu);
    calls.notify.push_back({session, text, is_new, notify_config});
  };
  h.notify.dispatch_webhooks = [&calls](int64_t owner, const std::string& event, const nlohmann::json& payload) {
    std::lock_guard lock(calls.mu);
    calls.webhooks.push_back({owner, event, payload});
  };
  h.auto_answer.match_faq = [&calls](Database&, int64_t site, const std::string& text) {
    std::lock_guard lock(calls.mu);
    calls.faq.push_back({site, text});
    return calls.faq_answer;
  };
  h.auto_answer.ai_enabled = [&calls](const std::string&) { return calls.ai_on; };
  h.auto_answer.generate_ai_reply = [&calls](const std::string& text, const std::string&) -> Result<std::string> {
    std::lock_guard lock(calls.mu);
    calls.ai_texts.push_back(text);
    return calls.ai_answer;
  };
  h.lookup_place = [&calls](const std::string& ip) {
    std::lock_guard lock(calls.mu);
    calls.places.push_back(ip);
    return calls.place;
  };
  h.record_page_event = [&calls](const ChatPageEvent& e) {
    std::lock_guard lock(calls.mu);
    calls.page_events.push_back(e);
    return Status::Ok();
  };
  h.run_background = [&calls](Database& db, Hub& hub, std::function<void(Database&, Hub&)> task) {
    {
      std::lock_guard lock(calls.mu);
      ++calls.background_tasks;
    }
    task(db, hub);  // inline, so tests see its effect at once
  };
  SetChatHooks(std::move(h));
}

// Makes the repository's language packs the ones in use (call
// ResetLocalesForTesting() when done); a fatal failure when they do not load.
inline void UseShippedLanguagePacks() {
  ResetLocalesForTesting();
  SetLanguageDir((RepoRoot() / "language").string());
  const Status st = InitLocales();
  ASSERT_TRUE(st.ok()) << st.error().message;
}

class ChatDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Load("chat-secret");
    db_ = AccountDb::Create();
    if (!TestDatabase::Configured()) GTEST_SKIP() << kNoTestDbMessage;
    ASSERT_NE(db_, nullptr);
    ASSERT_NO_FATAL_FAILURE(UseShippedLanguagePacks());
    InstallRecordingHooks(calls_);
  }

  void TearDown() override {
    for (const auto& c : clients_) WSHub().Unregister(c);
    clients_.clear();
    SetChatHooks({});
    ResetLocalesForTesting();
  }

  // The test's database and the process's hub, as the chat code is handed
  // them.
  Database& db() { return db_->db(); }
  static Hub& hub() { return WSHub(); }

  // The visitor's open session, 0 when none (a failure added when the
  // lookup fails).
  int64_t OpenSessionOf(int64_t site, int64_t visitor) {
    Result<std::optional<int64_t>> open = GetOpenSession(db(), site, visitor);
    EXPECT_TRUE(open.ok()) << open.error().message;
    return open.ok() ? open->value_or(0) : 0;
  }

  // Runs an INSERT; the new row's id (0, with a failure added, when it
  // fails).
  int64_t Insert(const std::string& sql, const DbArgs& args) {
    auto id = db_->db().InsertPrepared(sql, args);
    EXPECT_TRUE(id.ok()) << sql << ": " << id.error().message;
    return id.ok() ? *id : 0;
  }

  // A site row; the id.
  int64_t AddSite(int64_t owner, const std::string& key, const std::string& allowed_domains = "[]",
                  const std::string& widget_config = "", int status = 1) {
    return Insert(
        "INSERT INTO qd_sites (user_id, site_key, site_secret, name, allowed_domains, widget_config, notify_config,"
        " status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '{}', ?, ?, ?)",
        {owner, key, "secret-of-" + key, "Site " + key, allowed_domains, widget_config, status, Now(), Now()});
  }

  int64_t AddVisitor(int64_t site, const std::string& token) {
    return Insert(
        "INSERT INTO qd_visitors (site_id, visitor_token, visit_count, first_seen_at, last_seen_at)"
        " VALUES (?, ?, 1, 1, 1)",
        {site, token});
  }

  int64_t AddSession(int64_t site, int64_t visitor, int status = 0, int64_t agent = 0) {
    return Insert(
        "INSERT INTO qd_sessions (site_id, visitor_id, agent_id, status, created_at, updated_at, last_message_at)"
        " VALUES (?, ?, ?, ?, 1, 1, 1)",
        {site, visitor, agent, status});
  }

  // An active user of role 2; the id.
  int64_t AddUser(const std::string& name, const std::string& plan = "", const std::string& features = "{}") {
    return Insert(
        "INSERT INTO qd_users (username, password, plan_id, features_json, created_at) VALUES (?, 'x', ?, ?, 1)",
        {name, plan, features});
  }

  // A registered widget connection of the visitor, in the room of `session`.
  std::shared_ptr<WSClient> VisitorSocket(int64_t site, int64_t visitor, int64_t session) {
    auto c = WSClient::NewVisitor(nullptr, site, visitor, session);
    WSHub().Register(c);
    clients_.push_back(c);
    return c;
  }
  // A registered agent console of the user, in the room of `session` when
  // above 0.
  std::shared_ptr<WSClient> AgentSocket(int64_t user, int64_t session = 0, bool administrator = false) {
    auto c = WSClient::NewAgent(nullptr, user, administrator);
    WSHub().Register(c);
    if (session > 0) WSHub().JoinSession(c, session);
    clients_.push_back(c);
    return c;
  }

  // The frames waiting for a connection, parsed.
  static std::vector<nlohmann::json> Frames(WSClient& c) {
    std::vector<nlohmann::json> out;
    std::string frame;
    while (c.send.TryPop(frame) == SendQueue::Pop::kFrame) out.push_back(nlohmann::json::parse(frame));
    return out;
  }
  // The types of the waiting frames, in order.
  static std::vector<std::string> FrameTypes(const std::vector<nlohmann::json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.value("type", ""));
    return out;
  }

  TempConfig config_;
  std::unique_ptr<AccountDb> db_;
  HookCalls calls_;
  std::vector<std::shared_ptr<WSClient>> clients_;
};

}  // namespace quendal::testing
