/*
 * Drives AfterVisitorMessage and PostBotReply against a test database and checks what follows a
 * visitor's message: alerts, the owner's webhooks, and an automatic answer from the FAQ or the AI.
 * The fixture builds one owner, site, visitor, session and enabled webhook. The inherited calls_
 * works both ways: a test puts the answers it wants into it before the call, and afterwards reads
 * from it what was sent out. Replies are also checked as rows of qd_messages. The clock is an
 * argument, so stored times and plan expiry can be compared to the second.
 */
#include "services/chat/chat_after_message.h"

#include <gtest/gtest.h>

#include "services/chat/chat_messages.h"
#include "services/chat_test_env.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::ChatDbTest;

// The time the clock of the work below stands at.
constexpr int64_t kNow = 1700000000;
const ChatClock kFixedClock = [] { return kNow; };

class AfterMessageTest : public ChatDbTest {
 protected:
  // A skip or fatal failure in ChatDbTest::SetUp ends just that function, not this one. Without
  // the check after it, the inserts below would run on a setup that did not finish.
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = AddUser("owner", "free");
    // The site is created with ai_enabled true, so the AI test has to vary just calls_.ai_on and
    // the owner's account row.
    site_ = AddSite(owner_, "sk_quendal_0000000000000000000000cc", "[]", R"({"ai_enabled":true})");
    visitor_ = AddVisitor(site_, "0123456789abcdef0123456789abcdef");
    session_ = AddSession(site_, visitor_, 0);
    db_->Exec("UPDATE qd_sites SET notify_config = '{\"telegram\":{}}' WHERE id = " + std::to_string(site_));
    AddWebhook(1);
  }

  // Adds one more row for owner_ and replaces none, so a test that wants a different set deletes
  // the rows first.
  void AddWebhook(int enabled) {
    db_->Exec("INSERT INTO qd_webhooks (user_id, url, events, enabled) VALUES (" + std::to_string(owner_) +
              ", 'https://hooks.example.com/in', '', " + std::to_string(enabled) + ")");
  }

  int64_t BotMessages() {
    return db_->Count("SELECT COUNT(*) FROM qd_messages WHERE session_id = ? AND sender_type = 3", {session_});
  }

  int64_t owner_ = 0, site_ = 0, visitor_ = 0, session_ = 0;
};

TEST_F(AfterMessageTest, AlertsAndWebhooksGetTheMessage) {
  AfterVisitorMessage(db(), hub(), session_, " <b>Hello</b> ", true, kFixedClock);
  ASSERT_EQ(calls_.notify.size(), 1u);
  EXPECT_EQ(calls_.notify[0].session_id, session_);
  EXPECT_EQ(calls_.notify[0].text, " <b>Hello</b> ") << "the text as it arrived";
  EXPECT_TRUE(calls_.notify[0].is_new);
  EXPECT_EQ(calls_.notify[0].notify_config, R"({"telegram":{}})") << "the site's settings, for the alerts' gate";

  ASSERT_EQ(calls_.webhooks.size(), 2u);
  EXPECT_EQ(calls_.webhooks[0].owner, owner_);
  EXPECT_EQ(calls_.webhooks[0].event, "message.new");
  EXPECT_EQ(
      calls_.webhooks[0].payload,
      (nlohmann::json{
          {"session_id", session_}, {"site_id", site_}, {"content", " <b>Hello</b> "}, {"is_new_session", true}}));
  EXPECT_EQ(calls_.webhooks[1].event, "session.created");
  EXPECT_EQ(calls_.webhooks[1].payload, (nlohmann::json{{"session_id", session_}, {"site_id", site_}}));

  // A later message of the same session: no session.created.
  AfterVisitorMessage(db(), hub(), session_, "again", false, kFixedClock);
  // calls_ is not cleared between calls: the new session gave two webhooks, and this message adds
  // a single one.
  ASSERT_EQ(calls_.webhooks.size(), 3u);
  EXPECT_EQ(calls_.webhooks[2].event, "message.new");
  EXPECT_EQ(calls_.webhooks[2].payload["is_new_session"], false);

  // An unknown session has no site to alert or post for.
  AfterVisitorMessage(db(), hub(), 999999, "lost", false, kFixedClock);
  EXPECT_EQ(calls_.notify.size(), 2u);
  EXPECT_EQ(calls_.webhooks.size(), 3u);
}

// The owner's webhooks are posted to only when one is enabled; the alerts
// get the message either way, and decide by the site's settings.
TEST_F(AfterMessageTest, WebhooksNeedAnEnabledRowOfTheOwner) {
  // SetUp's enabled row has to go, or it would satisfy the check that the disabled row is meant to
  // fail.
  db_->Exec("DELETE FROM qd_webhooks");
  AddWebhook(0);
  const int64_t other = AddUser("other", "free");
  // An enabled row under another user_id shows that the lookup is tied to the site's owner; a
  // plain search for enabled rows would find this one.
  db_->Exec("INSERT INTO qd_webhooks (user_id, url, events, enabled) VALUES (" + std::to_string(other) +
            ", 'https://hooks.example.com/other', '', 1)");
  AfterVisitorMessage(db(), hub(), session_, "hello", true, kFixedClock);
  EXPECT_EQ(calls_.webhooks.size(), 0u) << "a disabled row, and another owner's row, post nothing";
  EXPECT_EQ(calls_.notify.size(), 1u);

  AddWebhook(1);
  AfterVisitorMessage(db(), hub(), session_, "again", false, kFixedClock);
  ASSERT_EQ(calls_.webhooks.size(), 1u);
  EXPECT_EQ(calls_.webhooks[0].event, "message.new");
}

TEST_F(AfterMessageTest, AFaqAnswerIsPostedAsABotMessage) {
  calls_.faq_answer = "We open at nine.";
  // The socket is opened before the call so that it is in the session's room when the reply is
  // broadcast.
  auto widget = VisitorSocket(site_, visitor_, session_);
  AfterVisitorMessage(db(), hub(), session_, "when do you open?", true, kFixedClock);
  // The automatic answer runs as a background task. The checks below read its results straight
  // away, so the task must have run by the time the call returns.
  EXPECT_EQ(calls_.background_tasks, 1);
  ASSERT_EQ(calls_.faq.size(), 1u);
  EXPECT_EQ(calls_.faq[0].site_id, site_);
  EXPECT_EQ(calls_.faq[0].text, "when do you open?");
  EXPECT_TRUE(calls_.ai_texts.empty()) << "a FAQ answer stops there";
  ASSERT_EQ(BotMessages(), 1);
  const auto frames = Frames(*widget);
  ASSERT_EQ(FrameTypes(frames), std::vector<std::string>{"message.new"});
  EXPECT_EQ(frames[0]["payload"]["content"], "We open at nine.");
  EXPECT_EQ(frames[0]["payload"]["sender_type"], 3);
  EXPECT_EQ(frames[0]["payload"]["created_at"], kNow);
  // A bot reply raises neither counter, unlike an agent's message, which adds to unread_visitor.
  const DbRow s = *db_->Row("SELECT unread_agent, unread_visitor FROM qd_sessions WHERE id = ?", {session_});
  EXPECT_EQ(RowInt(s, "unread_agent"), 0);
  EXPECT_EQ(RowInt(s, "unread_visitor"), 0);
}

TEST_F(AfterMessageTest, TakenSessionsGetNoAutomaticAnswer) {
  calls_.faq_answer = "We open at nine.";
  db_->Exec("UPDATE qd_sessions SET status = 1, agent_id = 5 WHERE id = " + std::to_string(session_));
  AfterVisitorMessage(db(), hub(), session_, "hello", false, kFixedClock);
  // Status is back at 0 and just agent_id is left, which shows that an assigned agent is enough to
  // hold back the answer.
  db_->Exec("UPDATE qd_sessions SET status = 0, agent_id = 5 WHERE id = " + std::to_string(session_));
  AfterVisitorMessage(db(), hub(), session_, "hello", false, kFixedClock);
  // Zero tasks, not merely zero replies: the session is judged before a task is started.
  EXPECT_EQ(calls_.background_tasks, 0);
  EXPECT_EQ(BotMessages(), 0);
  EXPECT_EQ(calls_.webhooks.size(), 2u) << "webhooks go out all the same";
}

TEST_F(AfterMessageTest, AiAnswersNeedTheSwitchAndThePlan) {
  // The AI takes a while: the clock has moved on once it answered.
  constexpr int64_t kAnswerTakes = 30;
  // The count of AI calls moves the time: kNow while ai_texts is empty, kNow + 30 once it holds
  // one text. The lambda reads calls_ each time it is called, so the change shows within a single
  // AfterVisitorMessage.
  const ChatClock clock = [this] { return kNow + kAnswerTakes * static_cast<int64_t>(calls_.ai_texts.size()); };
  struct Case {
    const char* what;
    bool ai_on;
    std::string plan, features;
    int64_t expires_at;
    bool answered;
  };
  // A feature granted to the account makes up for the free plan. The expiry second itself still
  // counts: with the clock at kNow, an expiry of kNow answers and kNow - 1 does not.
  for (const Case& c : std::vector<Case>{
           {"switched off", false, "trial", "{}", kNow + 999, false},
           {"free plan without the feature", true, "free", "{}", kNow + 999, false},
           {"feature granted to the account", true, "free", R"({"ai":true})", kNow + 999, true},
           {"trial plan", true, "trial", "{}", kNow + 999, true},
           {"trial plan ending this second", true, "trial", "{}", kNow, true},
           {"trial plan ended a second ago", true, "trial", "{}", kNow - 1, false},
       }) {
    calls_.ai_on = c.ai_on;
    // Clearing the texts also sets the clock back to kNow. Left over from the two answered cases
    // before it, two texts would put the clock at kNow + 60, and the plan ending at kNow would
    // count as expired.
    calls_.ai_texts.clear();
    db_->Exec("DELETE FROM qd_messages");
    db_->Exec("UPDATE qd_users SET plan_id = '" + c.plan + "', plan_expires_at = " + std::to_string(c.expires_at) +
              ", features_json = '" + c.features + "' WHERE id = " + std::to_string(owner_));
    AfterVisitorMessage(db(), hub(), session_, "anyone there?", false, clock);
    EXPECT_EQ(BotMessages(), c.answered ? 1 : 0) << c.what;
    if (c.answered) {
      ASSERT_EQ(calls_.ai_texts, std::vector<std::string>{"anyone there?"}) << c.what;
      const DbRow reply = *db_->Row("SELECT content, created_at FROM qd_messages WHERE sender_type = 3");
      EXPECT_EQ(RowText(reply, "content"), "AI says hi");
      // kNow + 30 rather than kNow means the clock is read again after the AI has answered.
      EXPECT_EQ(RowInt(reply, "created_at"), kNow + kAnswerTakes) << c.what << ": stored when it was ready";
    }
  }

  // An owner without an account row is not held back.
  calls_.ai_on = true;
  db_->Exec("DELETE FROM qd_messages");
  // The last case left an expired trial that got no answer, so the answer below is due to the
  // missing account row.
  db_->Exec("DELETE FROM qd_users");
  AfterVisitorMessage(db(), hub(), session_, "hello?", false, clock);
  EXPECT_EQ(BotMessages(), 1);
}

TEST_F(AfterMessageTest, AnAnswerOfOnlyMarkupIsDropped) {
  PostBotReply(db(), hub(), session_, "<div></div>", 0, kNow);
  EXPECT_EQ(BotMessages(), 0);
  // The same call with real text is stored, so the zero above comes from the markup and not from
  // the session or the arguments.
  PostBotReply(db(), hub(), session_, "Fine", 0, kNow);
  EXPECT_EQ(BotMessages(), 1);
}

}  // namespace
}  // namespace quendal
