/*
 * Checks how a stored session and the consoles connected at that moment combine into the status a
 * widget shows, and which visitor sockets are told when an owner's presence changes. The fixture
 * stores two sites with different owners and hands the builder a site record made by hand. The
 * first test calls the builder directly, connecting and disconnecting consoles around each case.
 * The second leaves the owner connected, triggers a push and reads the frames that reached each
 * visitor socket. Both depend on who is registered in the hub, so a console left over from an
 * earlier step changes the answer.
 */
#include "services/chat/chat_service_status.h"

#include <gtest/gtest.h>

#include "services/chat_test_env.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

using testing::ChatDbTest;

class ChatServiceStatusTest : public ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or fatal failure in the base set-up ends only that function, so it has to be checked
    // here before rows are added.
    if (IsSkipped() || HasFatalFailure()) return;
    site_id_ = AddSite(kOwner, "sk_quendal_0000000000000000000000aa", "[]", kConfig);
    other_site_ = AddSite(kOwner + 1, "sk_quendal_0000000000000000000000bb");
    visitor_ = AddVisitor(site_id_, "0123456789abcdef0123456789abcdef");
    site_ = SiteRecord{{"id", site_id_}, {"user_id", kOwner}, {"widget_config", std::string(kConfig)}};
  }

  static constexpr int64_t kOwner = 10;
  static constexpr const char* kConfig = R"({"widget_locale":"en","offline_message":"Leave us a note"})";
  int64_t site_id_ = 0, other_site_ = 0, visitor_ = 0;
  SiteRecord site_;
};

TEST_F(ChatServiceStatusTest, StateFollowsTheSessionAndWhoIsConnected) {
  const nlohmann::json config = WidgetConfigJSON(kConfig);
  const int64_t queued = AddSession(site_id_, visitor_, 0);
  const int64_t active = AddSession(site_id_, visitor_, 1, 77);
  const int64_t closed = AddSession(site_id_, visitor_, 2);
  // Uses the same visitor as the other sessions, so only the site can make its status come back as
  // -1.
  const int64_t foreign = AddSession(other_site_, visitor_, 0);
  db_->Exec("UPDATE qd_sessions SET unread_visitor = 3 WHERE id = " + std::to_string(active));

  struct Case {
    const char* what;
    int64_t session;
    bool owner_online, agent_online;
    bool online;
    int64_t status;
    std::string state;
  };
  // A status of -1 means no session of this site was found. An active session stays "active" with
  // nobody connected, a queued one needs someone online to be "queued", and a closed one reads
  // like no session at all.
  const std::vector<Case> cases = {
      {"no session, nobody", 0, false, false, false, -1, "offline"},
      {"no session, owner", 0, true, false, true, -1, "online"},
      {"queued, nobody", queued, false, false, false, 0, "offline"},
      {"queued, owner", queued, true, false, true, 0, "queued"},
      {"active, its agent away", active, false, false, false, 1, "active"},
      {"active, its agent there", active, false, true, true, 1, "active"},
      {"closed, nobody", closed, false, false, false, 2, "offline"},
      {"closed, owner", closed, true, false, true, 2, "online"},
      {"another site's session", foreign, false, false, false, -1, "offline"},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<WSClient>> consoles;
    if (c.owner_online) consoles.push_back(AgentSocket(kOwner));
    if (c.agent_online) consoles.push_back(AgentSocket(77));
    const WidgetServicePayload p = BuildWidgetServicePayload(db(), hub(), site_, c.session);
    EXPECT_EQ(p.online, c.online) << c.what;
    // The requested id is echoed even for the other site's session, whose status is withheld.
    EXPECT_EQ(p.session_id, c.session) << c.what;
    EXPECT_EQ(p.session_status, c.status) << c.what;
    EXPECT_EQ(p.service_state, c.state) << c.what;
    EXPECT_EQ(p.offline_message, "Leave us a note") << c.what;
    const std::string want_text =
        c.state == "offline" ? std::string("Leave us a note") : WidgetStatusMessage(config, c.state);
    EXPECT_EQ(p.status_text, want_text) << c.what;
    EXPECT_FALSE(p.status_text.empty()) << c.what;
    // Consoles must leave the hub before the next case, or its "nobody" would find them still
    // online.
    for (const auto& console : consoles) WSHub().Unregister(console);
  }
  const WidgetServicePayload p = BuildWidgetServicePayload(db(), hub(), site_, active);
  EXPECT_EQ(p.agent_id, 77);
  EXPECT_EQ(p.unread_visitor, 3);
  EXPECT_EQ(p.ToJSON(), (nlohmann::json{{"online", false},
                                        {"session_id", active},
                                        {"session_status", 1},
                                        {"agent_id", 77},
                                        {"service_state", "active"},
                                        {"status_text", WidgetStatusMessage(config, "active")},
                                        {"offline_message", "Leave us a note"},
                                        {"unread_visitor", 3}}));
}

TEST_F(ChatServiceStatusTest, OwnerConsoleChangesReachEveryOpenSession) {
  const int64_t queued = AddSession(site_id_, visitor_, 0);
  const int64_t active = AddSession(site_id_, visitor_, 1, 77);
  const int64_t closed = AddSession(site_id_, visitor_, 2);
  const int64_t foreign = AddSession(other_site_, visitor_, 0);
  auto w_queued = VisitorSocket(site_id_, visitor_, queued);
  // The session belongs to visitor_, yet this socket with another visitor id still gets the frame,
  // so delivery follows the session.
  auto w_active = VisitorSocket(site_id_, visitor_ + 1, active);
  auto w_closed = VisitorSocket(site_id_, visitor_ + 2, closed);
  auto w_foreign = VisitorSocket(other_site_, visitor_ + 3, foreign);
  AgentSocket(kOwner);

  PushSiteSessionsServiceStatus(db(), hub(), kOwner);
  const auto fq = Frames(*w_queued);
  ASSERT_EQ(FrameTypes(fq), std::vector<std::string>{"service.status"});
  EXPECT_EQ(fq[0]["payload"]["service_state"], "queued");
  EXPECT_EQ(fq[0]["payload"]["online"], true);
  EXPECT_EQ(FrameTypes(Frames(*w_active)), std::vector<std::string>{"service.status"});
  EXPECT_TRUE(Frames(*w_closed).empty());
  EXPECT_TRUE(Frames(*w_foreign).empty());

  // Owner 0 and session 0 match nobody. Reading frames above emptied the queue, so anything found
  // now would come from these two calls.
  PushSiteSessionsServiceStatus(db(), hub(), 0);
  BroadcastWidgetServiceStatus(db(), hub(), site_, 0);
  EXPECT_TRUE(Frames(*w_queued).empty());
}

}  // namespace
}  // namespace quendal
