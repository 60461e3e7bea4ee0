// A visitor's message through the widget API with the real automatic-answer
// hooks: the site's FAQ, then the AI endpoint (a fake on loopback).
#include <gtest/gtest.h>

#include <string>

#include "handlers/agent_test_env.h"
#include "handlers/widget/widget_api.h"
#include "services/answers/auto_answer_hooks.h"
#include "services/chat/chat_hooks.h"
#include "support/fake_openai.h"
#include "infra/db/row_reader.h"

namespace quendal::testing {
namespace {

// Builds on the agent fixture, which provides the router, the database and owner_. Each test sends
// visitor messages with Say and then reads what was stored as an answer with BotAnswers.
class AutoAnswerTest : public AgentRoutesTest {
 protected:
  void SetUp() override {
    AgentRoutesTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before its database and router are used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(RegisterWidgetAPIRoutes(router_).ok());
    // Works on a copy of the current hooks and replaces only auto_answer, so the others keep
    // recording. As tasks run inline, an answer is already stored when Say returns.
    ChatHooks hooks = *CurrentChatHooks();  // recording hooks, tasks run inline
    hooks.auto_answer = MakeAutoAnswerHooks();
    SetChatHooks(std::move(hooks));
    owner_ = AddUser("owner", "trial");
    // Puts the end of the owner's plan a day (86400 seconds) ahead, so that it cannot pass during
    // the test.
    Set("qd_users", owner_, "plan_expires_at = " + std::to_string(Now() + 86400));
    site_ = AddSite(owner_, "site-key-auto");
    AddVisitor(site_, "tok-auto");
  }

  // Moves updated_at by one on each call, so that two changes within the same second still leave
  // different values.
  void SetWidgetConfig(const nlohmann::json& config) {
    auto updated = db_->db().UpdatePrepared(
        "UPDATE qd_sites SET widget_config = ?, updated_at = updated_at + 1 WHERE id = ?", {config.dump(), site_});
    ASSERT_TRUE(updated.ok()) << updated.error().message;
  }

  // Sends a visitor message; gives the answer's status.
  int Say(const std::string& text) {
    const http::Response w = Call("POST", "/api/widget/message", "",
                                  nlohmann::json{{"site_key", "site-key-auto"},
                                                 {"visitor_token", "tok-auto"},
                                                 {"content", text}}
                                      .dump());
    return w.status;
  }

  // Automatic answers are the messages with sender_type 3, given in the order they were stored. A
  // query that fails gives an empty list, just as when there are no answers.
  std::vector<std::string> BotAnswers() {
    std::vector<std::string> out;
    auto rows = db_->db().GetAllPrepared("SELECT content FROM qd_messages WHERE sender_type = 3 ORDER BY id", {});
    if (rows.ok()) {
      for (const DbRow& r : *rows) out.push_back(RowText(r, "content"));
    }
    return out;
  }

  int64_t site_ = 0;
};

TEST_F(AutoAnswerTest, AFaqEntryAnswersAQueuedChat) {
  (void)db_->db().InsertPrepared(
      "INSERT INTO qd_faq_items (site_id, question, keywords, answer, match_mode, enabled, sort_order)"
      " VALUES (?, 'shipping time', 'delivery；ship', 'We ship within 2 days.', '', 1, 0)",
      {site_});
  // "SHIP" matches the keyword "ship" regardless of case. The keywords are separated by a
  // full-width semicolon, and the stored question itself does not occur in the message.
  ASSERT_EQ(Say("When will you SHIP my order?"), 200);
  EXPECT_EQ(BotAnswers(), std::vector<std::string>{"We ship within 2 days."});
  EXPECT_EQ(Int("SELECT hit_count FROM qd_faq_items"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM qd_messages WHERE sender_type = 3 AND sender_id = 0"), 1);

  // Once an agent has the chat, nobody answers automatically.
  db_->Exec("UPDATE qd_sessions SET status = 1, agent_id = " + std::to_string(owner_));
  ASSERT_EQ(Say("ship it again?"), 200);
  EXPECT_EQ(BotAnswers().size(), 1u);
}

TEST_F(AutoAnswerTest, TheAiEndpointAnswersWhenSwitchedOnAndItsFailuresPostNothing) {
  FakeOpenAI fake;
  // The blanks around the key and the slash after the base address are deliberate: the request
  // must still pass the fake's checks and arrive at /v1/chat/completions without a doubled slash.
  const nlohmann::json config = {{"ai_enabled", true}, {"ai_api_key", " sk-fake-key "},
                                 {"ai_base_url", fake.BaseURL() + "/"}, {"ai_model", "test-model"}};
  fake.SetExpectedModel("test-model");
  fake.SetAnswerText("<b>Hello</b>, a person will be with you shortly.");
  SetWidgetConfig(config);
  ASSERT_EQ(Say("  is anyone there?  "), 200);
  EXPECT_EQ(BotAnswers(), std::vector<std::string>{"Hello, a person will be with you shortly."});
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].path, "/v1/chat/completions");
  EXPECT_TRUE(fake.Problems().empty());

  // 401, empty choices, markup only: nothing is posted and the chat goes on.
  for (FakeOpenAI::Mode mode :
       {FakeOpenAI::Mode::kUnauthorized, FakeOpenAI::Mode::kEmptyChoices, FakeOpenAI::Mode::kMarkupOnly}) {
    fake.SetMode(mode);
    EXPECT_EQ(Say("hello?"), 200);
  }
  EXPECT_EQ(BotAnswers().size(), 1u);
  // One message that was answered and three whose answers failed make four, so a failing endpoint
  // loses no visitor message.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM qd_messages WHERE sender_type = 1"), 4);

  // "true" as text does not switch answers on; neither does a blank key.
  fake.SetMode(FakeOpenAI::Mode::kSuccess);
  nlohmann::json text_switch = config;
  text_switch["ai_enabled"] = "true";
  SetWidgetConfig(text_switch);
  EXPECT_EQ(Say("and now?"), 200);
  nlohmann::json blank_key = config;
  blank_key["ai_api_key"] = "  ";
  SetWidgetConfig(blank_key);
  EXPECT_EQ(Say("and now?"), 200);
  // The count stays at the one success plus the three failures: neither message sent with a
  // disabled configuration reached the endpoint.
  EXPECT_EQ(fake.Requests().size(), 4u);
  EXPECT_EQ(BotAnswers().size(), 1u);
}

}  // namespace
}  // namespace quendal::testing
