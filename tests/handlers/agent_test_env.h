// Test environment of the agent console and the owner's chat views: the
// chat test environment with every agent route bound on a router that is
// called in-process (no sockets), logins made the way the login form makes
// them, and users of both roles. En (served_router.h) gives the English
// texts the answers carry.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "handlers/agent/agent_page.h"
#include "handlers/common/auth_session.h"
#include "handlers/owner/user_chat.h"
#include "handlers/served_router.h"
#include "infra/i18n/request_locale.h"
#include "platform/http/router.h"
#include "services/chat_test_env.h"

namespace quendal::testing {

class AgentRoutesTest : public ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(RegisterAgentRoutes(router_).ok());
    ASSERT_TRUE(RegisterUserChatRoutes(router_).ok());
  }

  // A user of role 1.
  int64_t AddAdmin(const std::string& name) {
    const int64_t id = AddUser(name);
    db_->Exec("UPDATE qd_users SET role = 1 WHERE id = " + std::to_string(id));
    return id;
  }

  // Two owners with one site each, "owner_a" (owner_, site_) on `key_a` and
  // "owner_b" (other_, other_site_) on `key_b`, and the administrator "root"
  // (admin_); none of them logged in.
  void AddTwoOwnersAndAdmin(const std::string& key_a, const std::string& key_b) {
    owner_ = AddUser("owner_a");
    other_ = AddUser("owner_b");
    admin_ = AddAdmin("root");
    site_ = AddSite(owner_, key_a);
    other_site_ = AddSite(other_, key_b);
  }

  // The three login cookies of a fresh one-day login, as one Cookie header.
  std::string Login(int64_t uid, const std::string& name) {
    http::Request r = MakeRequest("POST", "/login");
    http::Response w;
    PerformLoginSession(db(), w, r, uid, name, false);
    return CookieHeaderOf(w.headers.Values("Set-Cookie"));
  }

  // Serves one request in English.
  http::Response Call(const std::string& method, const std::string& target, const std::string& cookies = "",
                      const std::string& body = "") {
    http::Request r = MakeRequest(method, target, cookies);
    r.body = body;
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    http::Response w;
    ScopedRequestLocale locale("en");
    router_.Serve(r, w);
    return w;
  }

  // The JSON body of an answer (a failure added when it is none).
  static nlohmann::json Body(const http::Response& w) {
    nlohmann::json j = nlohmann::json::parse(w.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body;
    return j;
  }

  // Sets columns of one row: Set("qd_visitors", id, "name = 'Ann'").
  void Set(const std::string& table, int64_t id, const std::string& assignments) {
    db_->Exec("UPDATE " + table + " SET " + assignments + " WHERE id = " + std::to_string(id));
  }

  int64_t Int(const std::string& sql, const DbArgs& args = {}) { return db_->Count(sql, args); }

  http::Router router_;
  // Set by AddTwoOwnersAndAdmin.
  int64_t owner_ = 0, other_ = 0, admin_ = 0, site_ = 0, other_site_ = 0;
};

}  // namespace quendal::testing
