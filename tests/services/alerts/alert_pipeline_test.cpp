// The alert pipeline against the local service stand-ins: who is alerted,
// when messages are merged, and what the event log and the session keep.
#include "services/alerts/alert_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "infra/db/row_reader.h"
#include "services/chat_test_env.h"
#include "support/fake_im.h"

namespace quendal {
namespace {

// The fakes are constructed with these values and the site settings written by the tests carry the
// same ones, so both uses must change together.
constexpr const char* kDingToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kBotToken = "123456789:AAEhBOweik6ad9r_QXMENQjcrGbqCr4K-ab";
constexpr const char* kFeishuHook = "0123abcd-4567-89ef-0123-456789abcdef";
// The pipeline's clock stands at this second unless a test moves now_, which makes cooldowns and
// snoozes exact.
constexpr int64_t kNow = 1800000000;

TEST(AlertMergeDelay, WindowOrTheRestOfTheCooldown) {
  struct Case {
    int64_t window, cooldown, last, now, want;
  };
  // The delay is the largest of the window, the cooldown's rest and 1. For the first case the rest
  // is 95 + 20 - 100 = 15, above the window of 8; for the second it is 70 + 20 - 100 = -10, so the
  // window holds.
  for (const Case& c : {
           Case{8, 20, 95, 100, 15},   // 5 s after an alert: the cooldown's rest
           Case{8, 20, 70, 100, 8},    // 30 s after: the window
           Case{8, 20, 0, 100, 8},     // never alerted
           Case{8, 20, 88, 100, 8},    // the rest equals the window
           Case{1, 0, 0, 100, 1},
           Case{0, 0, 0, 100, 1},      // never below 1
       }) {
    EXPECT_EQ(MergeDelaySeconds(c.window, c.cooldown, c.last, c.now), c.want)
        << c.window << " " << c.cooldown << " " << c.last;
  }
}

TEST(AlertVisitorLabel, NameElseTokenPrefix) {
  // The name is trimmed, and the token plays no part once a name is left.
  EXPECT_EQ(AlertVisitorLabel("  Ann  ", "x"), "Ann");
  // A blank name falls back to the generic word and the first 8 characters of the token.
  EXPECT_EQ(AlertVisitorLabel(" ", "0123456789abcdef0123456789abcdef"), "访客 01234567");
  // A token of just 8 characters would be shown whole, so it is left out; it has to be longer than
  // its prefix.
  EXPECT_EQ(AlertVisitorLabel("", "01234567"), "访客");
  EXPECT_EQ(AlertVisitorLabel("", ""), "访客");
}

// Runs the pipeline against local fakes of the three services. A test stores the channel settings,
// calls Start, hands in messages and then calls WaitIdleForTesting, because jobs run on worker
// threads and the requests and rows are complete only after that.
class AlertPipelineTest : public testing::ChatDbTest {
 protected:
  // One authority serves the whole suite. The fakes take it by reference and the send route names
  // its CA file, so it must outlive every test; googletest calls these static hooks before the
  // first test and after the last.
  static void SetUpTestSuite() { ca_ = new testing::TestIMAuthority(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    testing::ChatDbTest::SetUp();
    if (IsSkipped()) return;
    ding_ = std::make_unique<testing::FakeDingTalk>(*ca_, kDingToken, "");
    tg_ = std::make_unique<testing::FakeTelegram>(*ca_, kBotToken);
    feishu_ = std::make_unique<testing::FakeFeishu>(*ca_, kFeishuHook, "");
    owner_ = AddUser("owner");
    site_ = AddSite(owner_, "k1");
    visitor_ = AddVisitor(site_, "0123456789abcdef0123456789abcdef");
  }

  // The pipeline; one "second" of merge delay lasts `second`.
  void Start(std::chrono::milliseconds second = std::chrono::milliseconds(1000)) {
    // Copied into locals so that the send_env callback holds plain values and does not reach into
    // the fakes from a worker thread.
    const uint16_t ding = ding_->Port(), tg = tg_->Port(), feishu = feishu_->Port();
    // A minute of the services' budgets for this test alone, far from the
    // other tests' sends.
    static std::atomic<int> minute{0};
    // The counter is static because each test gets a new fixture object. The first Start shifts by
    // 200 days and 1 minute, the next by 200 days and 2 minutes. This moves the sending clock
    // alone; gates and cooldowns follow now_.
    const auto shift = std::chrono::hours(24 * 200) + std::chrono::minutes(++minute);
    pipeline_ = std::make_unique<AlertPipeline>(AlertPipelineDeps{
        .database =
            [this] {
              // Counts how often the pipeline asks for its database, which is how a test can tell
              // that no job ran.
              ++database_reads_;
              // The fixture keeps ownership of the database, so the deleter does nothing.
              return std::shared_ptr<Database>(&db(), [](Database*) {});
            },
        .hub = hub(),
        .now = [this] { return now_.load(); },
        .send_env =
            [ding, tg, feishu, shift] {
              return IMSendEnv{.now = std::chrono::system_clock::now() + shift,
                               .telegram_proxy = "",
                               .route = *ParseIMServiceRoute(testing::IMRouteText(ding, feishu, tg), ca_->CAFile())};
            },
        .merge_second = second});
  }
  void TearDown() override {
    // The workers use the database, the hub and this fixture's members, so they must stop before
    // the base class tears down. Waiting for the member destructors would be too late: now_ and
    // database_reads_ are declared after pipeline_ and would be destroyed before it.
    pipeline_.reset();
    testing::ChatDbTest::TearDown();
  }

  // A channel passed as false is left out of the settings altogether. The webhook names DingTalk's
  // public host; the route set in Start is what leads the request to the local fake.
  void SetChannels(bool dingtalk, bool telegram) {
    nlohmann::json doc = nlohmann::json::object();
    if (dingtalk) {
      doc["dingtalk"] = {{"enabled", true},
                         {"webhook", std::string("https://oapi.dingtalk.com/robot/send?access_token=") + kDingToken}};
    }
    if (telegram) doc["telegram"] = {{"enabled", true}, {"bot_token", kBotToken}, {"chat_id", "-1001234567890"}};
    ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sites SET notify_config = ? WHERE id = ?", {doc.dump(), site_}).ok());
  }
  // Column names cannot be bound as parameters, so the assignments go into the statement as SQL
  // text. Pass only text put together in the test itself.
  void SetSession(int64_t session, const std::string& assignments) {
    ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sessions SET " + assignments + " WHERE id = ?", {session}).ok());
  }
  int64_t Events(const std::string& where = "1=1") {
    return db_->Count("SELECT COUNT(*) FROM qd_notify_events WHERE " + where);
  }
  // Gives -1 for a missing session, which keeps it apart from 0, a session that was never alerted.
  int64_t LastNotify(int64_t session) {
    auto row = db_->Row("SELECT last_agent_notify_at FROM qd_sessions WHERE id = " + std::to_string(session));
    return row ? RowInt(*row, "last_agent_notify_at") : -1;
  }

  static inline testing::TestIMAuthority* ca_ = nullptr;
  std::unique_ptr<testing::FakeDingTalk> ding_;
  std::unique_ptr<testing::FakeTelegram> tg_;
  std::unique_ptr<testing::FakeFeishu> feishu_;
  std::unique_ptr<AlertPipeline> pipeline_;
  // Atomic because workers read it through the now callback while the test thread may set it.
  std::atomic<int64_t> now_{kNow};
  std::atomic<int> database_reads_{0};  // jobs that reached a worker
  int64_t owner_ = 0, site_ = 0, visitor_ = 0;
};

TEST_F(AlertPipelineTest, AFirstMessageWithTheOwnerOfflineAlertsEveryReadyChannelOnce) {
  SetChannels(true, true);
  Start();
  const int64_t session = AddSession(site_, visitor_);
  pipeline_->NotifyVisitorMessage(session, "你好，在吗", true);
  pipeline_->WaitIdleForTesting();

  const std::vector<testing::IMSeen> ding = ding_->Requests(), tg = tg_->Requests();
  ASSERT_EQ(ding.size(), 1u);
  const nlohmann::json& md = ding[0].json["markdown"];
  EXPECT_EQ(md["title"], "Site k1 - 客服新会话");
  const std::string text = md["text"];
  EXPECT_NE(text.find("**首条消息**：你好，在吗"), std::string::npos) << text;
  EXPECT_NE(text.find("访客 01234567"), std::string::npos) << text;
  EXPECT_NE(text.find("&from=dingtalk&t="), std::string::npos) << text;
  const std::size_t t = text.find("&t=");
  ASSERT_NE(t, std::string::npos);
  // "&t=" takes 3 characters and the token 48, so the action has to begin at offset 3 + 48 = 51;
  // "&action=accept" is 14 characters long.
  EXPECT_EQ(text.substr(t + 3, 48).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text.substr(t + 51, 14), "&action=accept");

  ASSERT_EQ(tg.size(), 1u);
  const nlohmann::json& keyboard = tg[0].json["reply_markup"]["inline_keyboard"];
  // One row for each button: opening the session and snoozing. The settings name no minutes, so
  // the 5 in the second label is the default.
  ASSERT_EQ(keyboard.size(), 2u) << tg[0].body;
  EXPECT_EQ(keyboard[0][0]["text"], "打开会话");
  EXPECT_EQ(keyboard[1][0]["text"], "接管5分钟免提醒");
  EXPECT_NE(keyboard[1][0]["url"].get<std::string>().find("action=snooze"), std::string::npos);
  EXPECT_TRUE(ding_->Problems().empty() && tg_->Problems().empty());

  // Two channels were ready, and each leaves its own event row, while the session keeps a single
  // time of its last alert.
  EXPECT_EQ(Events("event_type = 'new_session' AND merged_count = 1 AND sent = 1"), 2);
  EXPECT_EQ(LastNotify(session), kNow);
}

// Given the site's settings with the message, a site without a ready
// channel queues no job: its messages cost the alerts nothing.
TEST_F(AlertPipelineTest, ASiteWithoutAReadyChannelQueuesNoJob) {
  Start();
  const int64_t session = AddSession(site_, visitor_);
  // No settings, an empty object, a channel switched off, a channel without its bot token, and
  // text that is not JSON: none of them makes a channel ready.
  for (const std::string config : {"", "{}", R"({"dingtalk":{"enabled":false,"webhook":"https://oapi.dingtalk.com/robot/send?access_token=x"}})",
                                   R"({"telegram":{"enabled":true,"bot_token":"","chat_id":"1"}})", "not json"}) {
    pipeline_->NotifyVisitorMessage(session, "hi", true, config);
  }
  pipeline_->WaitIdleForTesting();
  EXPECT_EQ(database_reads_.load(), 0) << "no job reached a worker";
  EXPECT_TRUE(ding_->Requests().empty() && tg_->Requests().empty());
  EXPECT_EQ(Events(), 0);

  // With a channel ready the message goes through the gates as before.
  SetChannels(false, true);
  // Hands over the stored text itself, so the settings given with the message and those in the
  // database agree.
  auto row = db_->Row("SELECT notify_config FROM qd_sites WHERE id = " + std::to_string(site_));
  ASSERT_TRUE(row);
  pipeline_->NotifyVisitorMessage(session, "hi", true, RowText(*row, "notify_config"));
  pipeline_->WaitIdleForTesting();
  EXPECT_EQ(tg_->Requests().size(), 1u);
  EXPECT_EQ(Events("event_type = 'new_session'"), 1);
}

TEST_F(AlertPipelineTest, TheGateDecidesWhoIsAlerted) {
  SetChannels(true, false);
  Start();
  const int64_t agent = AddUser("agent");
  struct Case {
    const char* name;
    int status;
    int64_t agent;
    bool owner_online, agent_online;
    int64_t snooze_until;
    bool alerted;
  };
  // A closed session (status 2) is never alerted. Without an agent the owner's presence silences
  // the alert; once an agent has the session, that agent's presence counts and the owner's does
  // not. A snooze ends at its own second: kNow still alerts, kNow + 1 does not.
  for (const Case& c : {
           Case{"owner offline", 0, 0, false, false, 0, true},
           Case{"owner's console open", 0, 0, true, false, 0, false},
           Case{"closed", 2, 0, false, false, 0, false},
           Case{"agent online", 1, agent, false, true, 0, false},
           Case{"agent offline, owner online", 1, agent, true, false, 0, true},
           Case{"snoozed until now", 0, 0, false, false, kNow, true},
           Case{"snoozed a second longer", 0, 0, false, false, kNow + 1, false},
       }) {
    std::vector<std::shared_ptr<WSClient>> online;
    if (c.owner_online) online.push_back(AgentSocket(owner_));
    if (c.agent_online) online.push_back(AgentSocket(agent));
    // A new session for each case, so the cooldown left by an earlier alert cannot affect the next
    // one.
    const int64_t session = AddSession(site_, visitor_, c.status, c.agent);
    SetSession(session, "im_snooze_until = " + std::to_string(c.snooze_until));
    // The fake and the event table keep everything from earlier cases, so the checks compare
    // differences.
    const std::size_t before = ding_->Requests().size();
    const int64_t events = Events();
    pipeline_->NotifyVisitorMessage(session, "hi", true);
    pipeline_->WaitIdleForTesting();
    EXPECT_EQ(ding_->Requests().size() - before, c.alerted ? 1u : 0u) << c.name;
    EXPECT_EQ(Events() - events, c.alerted ? 1 : 0) << c.name;
    EXPECT_EQ(LastNotify(session), c.alerted ? kNow : 0) << c.name;
    // The hub is shared by all cases; a socket left registered would make the owner or agent look
    // online in the next one.
    for (const auto& s : online) hub().Unregister(s);
  }
}

TEST_F(AlertPipelineTest, DingTalkDefaultsMergeFourMessagesIntoOneAlert) {
  SetChannels(true, false);
  Start(std::chrono::milliseconds(100));
  const int64_t session = AddSession(site_, visitor_);
  // An alert 5 seconds ago puts the session inside its cooldown, so the messages are held and
  // merged instead of sent at once.
  SetSession(session, "last_agent_notify_at = " + std::to_string(kNow - 5));
  for (const char* text : {"one", "two", "three", "four, the latest"}) {
    pipeline_->NotifyVisitorMessage(session, text, false);
  }
  pipeline_->WaitIdleForTesting();

  ASSERT_EQ(ding_->Requests().size(), 1u);
  const std::string text = ding_->Requests()[0].json["markdown"]["text"];
  EXPECT_NE(text.find("（4 条）"), std::string::npos) << text;
  EXPECT_NE(text.find("four, the latest"), std::string::npos) << text;
  // The merged alert quotes the latest message alone; the earlier ones survive just as part of the
  // count.
  EXPECT_EQ(text.find("three"), std::string::npos) << text;
  EXPECT_EQ(Events("event_type = 'new_message' AND merged_count = 4"), 1);
  EXPECT_EQ(Events(), 1);
}

TEST_F(AlertPipelineTest, FeishuWithoutAWindowSendsAtOnceOrDropsInItsCooldown) {
  // There is no "enabled" key, and the channel is used all the same. No window is set either, so a
  // message is sent at once or not at all.
  const nlohmann::json doc = {
      {"feishu",
       {{"webhook", std::string("https://open.feishu.cn/open-apis/bot/v2/hook/") + kFeishuHook}, {"cooldown_sec", 5}}}};
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sites SET notify_config = ? WHERE id = ?", {doc.dump(), site_}).ok());
  Start();
  const int64_t session = AddSession(site_, visitor_, 1);
  SetSession(session, "last_agent_notify_at = " + std::to_string(kNow - 3));
  pipeline_->NotifyVisitorMessage(session, "too soon", false);
  pipeline_->WaitIdleForTesting();
  // Only 3 of the 5 cooldown seconds have passed. The message is dropped, not held back: the later
  // alert is logged with a merged count of 1.
  EXPECT_TRUE(feishu_->Requests().empty());
  EXPECT_EQ(Events(), 0);

  now_ = kNow + 2;  // 5 s after the last alert
  pipeline_->NotifyVisitorMessage(session, "now then", false);
  pipeline_->WaitIdleForTesting();
  const std::vector<testing::IMSeen> sent = feishu_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("now then"), std::string::npos);
  EXPECT_EQ(Events("channel = 'feishu' AND event_type = 'new_message' AND merged_count = 1 AND sent = 1"), 1);
  EXPECT_EQ(LastNotify(session), kNow + 2);
}

TEST_F(AlertPipelineTest, AMergedAlertWhoseSessionWasTakenMeanwhileSendsNothing) {
  SetChannels(true, false);
  Start(std::chrono::milliseconds(100));
  const int64_t agent = AddUser("agent");
  const int64_t session = AddSession(site_, visitor_);
  SetSession(session, "last_agent_notify_at = " + std::to_string(kNow - 30));
  // Starts the merge delay. The session is taken and its agent comes online before the delay runs
  // out, so the gate has to be asked again at sending time, not just when the message arrives.
  pipeline_->NotifyVisitorMessage(session, "waiting", false);
  SetSession(session, "status = 1, agent_id = " + std::to_string(agent));
  AgentSocket(agent);
  pipeline_->WaitIdleForTesting();
  EXPECT_TRUE(ding_->Requests().empty());
  EXPECT_EQ(Events(), 0);
  EXPECT_EQ(LastNotify(session), kNow - 30);
}

TEST_F(AlertPipelineTest, AMessageDuringTheFirstAlertDoesNotAnnounceTheSessionAgain) {
  SetChannels(true, true);
  Start(std::chrono::milliseconds(10));
  // Whether the second message meets the first alert still under way depends on thread timing, so
  // the race is run several times.
  for (int round = 0; round < 3; ++round) {
    const int64_t session = AddSession(site_, visitor_);
    pipeline_->NotifyVisitorMessage(session, "first", true);
    pipeline_->NotifyVisitorMessage(session, "second", false);
    pipeline_->WaitIdleForTesting();
    const std::string of = "session_id = " + std::to_string(session);
    // One announcement for each of the two channels; the second message must show up as a
    // new_message event instead.
    EXPECT_EQ(Events(of + " AND event_type = 'new_session'"), 2) << round;
    EXPECT_EQ(Events(of + " AND event_type = 'new_message'"), 2) << round;  // merged, after the cooldown
  }
}

TEST_F(AlertPipelineTest, AStalledServiceNeitherHoldsTheCallerNorGrowsTheQueue) {
  // A DingTalk that takes its time over every answer.
  testing::TlsFakeServer slow(*ca_, [](const testing::IMSeen&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return testing::TlsFakeServer::Answer{.status = 200, .body = R"({"errcode":0,"errmsg":"ok"})"};
  });
  // The DingTalk fake is not needed, since the route below leads to the slow server.
  ding_ = nullptr;
  SetChannels(true, false);
  const uint16_t port = slow.Port();
  // Built by hand because Start would route to the fakes. The shift of 500 days keeps these sends
  // apart from the budget minutes that Start hands out.
  pipeline_ = std::make_unique<AlertPipeline>(AlertPipelineDeps{
      .database = [this] { return std::shared_ptr<Database>(&db(), [](Database*) {}); },
      .hub = hub(),
      .now = [this] { return now_.load(); },
      .send_env =
          [port] {
            return IMSendEnv{.now = std::chrono::system_clock::now() + std::chrono::hours(24 * 500),
                             .telegram_proxy = "",
                             .route = *ParseIMServiceRoute(testing::IMRouteText(port, 0, 0), ca_->CAFile())};
          }});
  // One first message for each worker, in sessions of their own, keeps the workers busy with slow
  // answers so that later jobs pile up.
  for (std::size_t i = 0; i < kAlertWorkers; ++i) {
    pipeline_->NotifyVisitorMessage(AddSession(site_, visitor_), "first", true);
  }
  const int64_t session = AddSession(site_, visitor_);
  // Twice what the queue may hold. These calls must return without waiting for a send, and the
  // excess must not lengthen the queue.
  for (std::size_t i = 0; i < 2 * kAlertQueueJobs; ++i) pipeline_->NotifyVisitorMessage(session, "flood", false);
  EXPECT_LE(pipeline_->QueuedJobsForTesting(), kAlertQueueJobs);
  // Has to happen while the slow server, a local of this test, still exists.
  pipeline_.reset();  // stops after the sends under way; the queue is dropped
  EXPECT_LE(Events(), static_cast<int64_t>(kAlertWorkers + 1));
}

TEST_F(AlertPipelineTest, TheLastSentTableForgetsStaleEntriesAndClosedSessions) {
  SetChannels(true, false);
  Start();
  // A hundred entries an hour old, under ids that need no session row.
  for (int64_t id = 1000; id < 1100; ++id) pipeline_->SetLastSentForTesting(id, "dingtalk", kNow - 3600);
  const int64_t closed = AddSession(site_, visitor_, 2);
  pipeline_->SetLastSentForTesting(closed, "dingtalk", kNow);
  pipeline_->SetLastSentForTesting(closed, "telegram", kNow);
  ASSERT_EQ(pipeline_->LastSentSizeForTesting(), 102u);

  pipeline_->NotifyVisitorMessage(closed, "late", false);
  pipeline_->WaitIdleForTesting();
  // A message for a closed session removes that session's two entries, one for each channel, and
  // leaves the 100 others: 102 - 2 = 100.
  EXPECT_EQ(pipeline_->LastSentSizeForTesting(), 100u);
  EXPECT_TRUE(ding_->Requests().empty());

  const int64_t open = AddSession(site_, visitor_);
  pipeline_->NotifyVisitorMessage(open, "hello", true);
  pipeline_->WaitIdleForTesting();
  EXPECT_EQ(pipeline_->LastSentSizeForTesting(), 1u);  // only the fresh alert's entry
}

}  // namespace
}  // namespace quendal
