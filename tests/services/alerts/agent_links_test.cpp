/*
 * Checks the one-time links that log an agent into a chat session: building the link and storing
 * its token row, spending the token, choosing which user it logs in, and the snooze and event
 * values kept for the same sessions. The fixture seeds one owner, agent, site, visitor and
 * session, and the tests read the tables directly to see what a call left behind. Token rows are
 * often inserted by hand, so that expiry, used mark and stored user can be set freely. Time is an
 * argument of the calls that depend on it, so expiry is tested without waiting.
 */
#include "services/alerts/agent_links.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "infra/db/database.h"
#include "platform/http/url.h"
#include "services/chat_test_env.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::ChatDbTest;
using testing::Now;

// Wants exactly 48 characters from 0-9 and a-f, that is 24 bytes written in hex. Upper case fails,
// so a change of the generator's length or alphabet shows up here.
bool IsLowerHex48(const std::string& s) {
  if (s.size() != 48) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class AgentLinksTest : public ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before rows are added.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = AddUser("owner");
    agent_ = AddUser("agent");
    site_ = AddSite(owner_, "sk_quendal_000000000000000000000001");
    visitor_ = AddVisitor(site_, "0123456789abcdef0123456789abcdef");
    session_ = AddSession(site_, visitor_);
  }

  // A token row of our own choosing.
  void AddToken(const std::string& token, int64_t session, int64_t user, int64_t expires_at, int64_t used_at = 0) {
    // The default used_at of 0 marks a token not yet spent.
    auto id = db_->db().InsertPrepared(
        "INSERT INTO qd_agent_link_tokens (token, session_id, agent_id, expires_at, used_at) VALUES (?, ?, ?, ?, ?)",
        {token, session, user, expires_at, used_at});
    // A failed ASSERT leaves just this helper; the test that called it runs on.
    ASSERT_TRUE(id.ok()) << id.error().message;
  }

  // Gives -1 when there is no such row, so a missing token is not mistaken for an unspent one,
  // which reads 0. A row stored with the mark -1 would read the same as a missing one.
  int64_t UsedAt(const std::string& token) {
    auto row = db_->Row("SELECT used_at FROM qd_agent_link_tokens WHERE token = ?", {token});
    return row.has_value() ? RowInt(*row, "used_at") : -1;
  }

  // Has the length of a real token but not its alphabet: tests below spend tokens of 48 times 'g'
  // or 'm', so spending must not insist on hex digits.
  static std::string Tok(char c) { return std::string(48, c); }

  int64_t owner_ = 0, agent_ = 0, site_ = 0, visitor_ = 0, session_ = 0;
};

TEST_F(AgentLinksTest, TokensAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = GenerateLinkToken();
    EXPECT_TRUE(IsLowerHex48(t)) << t;
    seen.insert(t);
  }
  // The set folds duplicates, so 20 entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(AgentLinksTest, LinkNamesTheSiteSessionChannelAndActionAndStoresItsToken) {
  // The URL ends in two slashes on purpose. They must be stripped before "/agent" is added, or the
  // prefix check below fails.
  ASSERT_TRUE(UpdateAndSave([](Config& c) {
                c.admin.site_url = "https://chat.example.com//";
                return Status::Ok();
              }).ok());
  struct Case {
    std::string action, channel, want_action, want_from;
  };
  // An empty action becomes "accept" and an empty channel becomes "im"; blanks around an action
  // are trimmed.
  const std::vector<Case> cases = {
      {"", "", "accept", "im"},
      {"snooze", "telegram", "snooze", "telegram"},
      {" accept ", "dingtalk", "accept", "dingtalk"},
  };
  // Used both to build the link and to spend it, so the token's age is zero whatever the real
  // clock says.
  const int64_t now = 1700000000;
  for (const Case& c : cases) {
    const std::string link = BuildAgentDeepLink(db(), session_, agent_, c.action, c.channel, now);
    const std::string prefix = "https://chat.example.com/agent?";
    // rfind at position 0 is a starts-with test. It is an ASSERT because the substr below relies
    // on the prefix being there.
    ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
    const http::Values q = http::ParseQuery(link.substr(prefix.size()));
    // Guards the indexing that follows, which also pins the order of the parameters.
    ASSERT_EQ(q.All().size(), 4u) << link;
    EXPECT_EQ(q.All()[0], (http::Values::Pair{"session_id", std::to_string(session_)})) << link;
    EXPECT_EQ(q.All()[1], (http::Values::Pair{"from", c.want_from})) << link;
    EXPECT_EQ(q.All()[2].first, "t") << link;
    EXPECT_EQ(q.All()[3], (http::Values::Pair{"action", c.want_action})) << link;
    const std::string token = q.Get("t");
    EXPECT_TRUE(IsLowerHex48(token)) << link;

    auto row = db_->Row("SELECT * FROM qd_agent_link_tokens WHERE token = ?", {token});
    ASSERT_TRUE(row.has_value()) << "token row stored";
    EXPECT_EQ(RowInt(*row, "session_id"), session_);
    EXPECT_EQ(RowInt(*row, "agent_id"), agent_);
    EXPECT_EQ(RowInt(*row, "expires_at"), now + kAgentLinkLifetimeSeconds);
    EXPECT_EQ(RowInt(*row, "used_at"), 0);

    // The link it gave can be spent once.
    EXPECT_TRUE(ConsumeAgentLinkToken(db(), token, session_, now).ok);
  }
}

TEST_F(AgentLinksTest, LinkIsMadeWhenItsRowCannotBeStored) {
  // Makes the insert of the token row fail. The link must still come out complete, with its token
  // and action, because building it does not depend on storing it.
  db_->Exec("DROP TABLE qd_agent_link_tokens");
  const std::string link = BuildAgentDeepLink(db(), 7, 3, "snooze", "feishu", Now());
  EXPECT_EQ(link.rfind(SiteURL() + "/agent?session_id=7&from=feishu&t=", 0), 0u) << link;
  EXPECT_NE(link.find("&action=snooze"), std::string::npos) << link;
}

TEST_F(AgentLinksTest, ValidThroughTheSecondOfExpiry) {
  // Created at 1000, so it expires at 1600.
  struct Case {
    int64_t now;
    bool ok;
  };
  char c = 'a';
  for (const Case& k : std::vector<Case>{{1599, true}, {1600, true}, {1601, false}}) {
    // Each case gets its own token, since an accepted one is spent and could not serve the next
    // case.
    const std::string token = Tok(c++);
    AddToken(token, session_, agent_, 1000 + kAgentLinkLifetimeSeconds);
    const AgentLinkLogin got = ConsumeAgentLinkToken(db(), token, session_, k.now);
    EXPECT_EQ(got.ok, k.ok) << k.now;
    // An accepted token is stamped with the time passed in, while an expired one keeps 0.
    EXPECT_EQ(UsedAt(token), k.ok ? k.now : 0) << k.now;
    if (k.ok) {
      EXPECT_EQ(got.user_id, agent_);
      EXPECT_EQ(got.username, "agent");
    } else {
      EXPECT_EQ(got.user_id, 0);
      EXPECT_EQ(got.username, "");
    }
  }
}

TEST_F(AgentLinksTest, SpentOnceAndOnlyForItsSession) {
  // Same site and visitor as session_, so the session id alone can be the ground for the refusal.
  const int64_t other_session = AddSession(site_, visitor_);
  const std::string token = Tok('b');
  AddToken(token, session_, agent_, Now() + 600);

  // The wrong session is tried first: the successful use further down then also proves that this
  // attempt cost the token nothing.
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), token, other_session, Now()).ok);
  EXPECT_EQ(UsedAt(token), 0) << "a wrong session leaves the token unused";

  const AgentLinkLogin first = ConsumeAgentLinkToken(db(), "  " + token + "\n", session_, Now());
  EXPECT_TRUE(first.ok) << "the token is trimmed";
  EXPECT_GT(UsedAt(token), 0);
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), token, session_, Now()).ok) << "second use";

  // A row already marked used (also by a negative mark that the conditional
  // update does not match) is refused.
  AddToken(Tok('c'), session_, agent_, Now() + 600, 5);
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), Tok('c'), session_, Now()).ok);
  AddToken(Tok('d'), session_, agent_, Now() + 600, -1);
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), Tok('d'), session_, Now()).ok);
}

TEST_F(AgentLinksTest, RefusesBadInput) {
  AddToken(Tok('e'), session_, agent_, Now() + 600);
  // Empty, blank, and well formed but without a row.
  for (const std::string& token : {std::string(), std::string("   "), Tok('f')}) {
    EXPECT_FALSE(ConsumeAgentLinkToken(db(), token, session_, Now()).ok) << "[" << token << "]";
  }
  // The token itself is live here, so the refusal comes from the session id, which must be
  // positive.
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), Tok('e'), 0, Now()).ok);
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), Tok('e'), -1, Now()).ok);
  EXPECT_EQ(UsedAt(Tok('e')), 0);
}

TEST_F(AgentLinksTest, TokenWithoutUserLogsInTheAgentElseTheOwner) {
  const int64_t with_agent = AddSession(site_, visitor_, 1, agent_);
  const int64_t without_agent = AddSession(site_, visitor_, 0, 0);
  // The session's agent comes first, then the site's owner; 0 means that nobody was found, as for
  // an unknown session or id 0.
  EXPECT_EQ(ResolveAgentLinkLoginUser(db(), with_agent), agent_);
  EXPECT_EQ(ResolveAgentLinkLoginUser(db(), without_agent), owner_);
  EXPECT_EQ(ResolveAgentLinkLoginUser(db(), 999999), 0);
  EXPECT_EQ(ResolveAgentLinkLoginUser(db(), 0), 0);

  struct Case {
    int64_t session;
    int64_t stored_user;
    int64_t want_user;
    std::string want_name;
  };
  // A stored user of 0 is resolved from the session when the token is spent; a stored user above 0
  // is taken as it is.
  const std::vector<Case> cases = {
      {with_agent, 0, agent_, "agent"},
      {without_agent, 0, owner_, "owner"},
      // The row names the owner: the agent assigned later does not change it.
      {with_agent, owner_, owner_, "owner"},
  };
  char c = 'g';
  for (const Case& k : cases) {
    const std::string token = Tok(c++);
    AddToken(token, k.session, k.stored_user, Now() + 600);
    const AgentLinkLogin got = ConsumeAgentLinkToken(db(), token, k.session, Now());
    EXPECT_TRUE(got.ok) << k.session << " " << k.stored_user;
    EXPECT_EQ(got.user_id, k.want_user);
    EXPECT_EQ(got.username, k.want_name);
  }

  // A session of a site without an owner row resolves to nobody.
  const int64_t orphan_site = AddSite(0, "sk_quendal_000000000000000000000002");
  const int64_t orphan_session = AddSession(orphan_site, visitor_);
  AddToken(Tok('z'), orphan_session, 0, Now() + 600);
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), Tok('z'), orphan_session, Now()).ok);
}

TEST_F(AgentLinksTest, DisabledOrMissingUserDoesNotSpendTheToken) {
  db_->Exec("UPDATE qd_users SET status = 0 WHERE id = " + std::to_string(agent_));
  AddToken(Tok('m'), session_, agent_, Now() + 600);
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), Tok('m'), session_, Now()).ok);
  // The user is checked before the token is marked used, which is what lets the same token work
  // again at the end of this test.
  EXPECT_EQ(UsedAt(Tok('m')), 0);

  // No user has this id, and the outcome is the same as for a disabled one.
  AddToken(Tok('n'), session_, 424242, Now() + 600);
  EXPECT_FALSE(ConsumeAgentLinkToken(db(), Tok('n'), session_, Now()).ok);
  EXPECT_EQ(UsedAt(Tok('n')), 0);

  // Enabled again, the same token works.
  db_->Exec("UPDATE qd_users SET status = 1 WHERE id = " + std::to_string(agent_));
  EXPECT_TRUE(ConsumeAgentLinkToken(db(), Tok('m'), session_, Now()).ok);
}

TEST_F(AgentLinksTest, AutoLoginEventIsRecorded) {
  const int64_t now = 1700000000;
  RecordLinkAutoLoginEvent(db(), session_, agent_, "198.51.100.4", now);
  auto row = db_->Row("SELECT * FROM qd_notify_events");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(RowInt(*row, "session_id"), session_);
  EXPECT_EQ(RowText(*row, "channel"), "agent_link");
  EXPECT_EQ(RowText(*row, "event_type"), "link_auto_login");
  EXPECT_EQ(RowText(*row, "target"), "user:" + std::to_string(agent_) + " ip:198.51.100.4");
  EXPECT_EQ(RowInt(*row, "sent"), 1);
  EXPECT_EQ(RowText(*row, "error"), "");
  EXPECT_EQ(RowInt(*row, "merged_count"), 1);
  EXPECT_EQ(RowInt(*row, "created_at"), now);
}

TEST_F(AgentLinksTest, TakeoverSnoozeOfTheSessionsSite) {
  // Both channels are ready here, and DingTalk's 15 minutes win over Telegram's 2: 15 * 60 = 900.
  // A session that cannot be found gets 300 seconds.
  db_->Exec(
      R"(UPDATE qd_sites SET notify_config = '{"dingtalk":{"webhook":"https://d","takeover_snooze_minutes":15},)"
      R"("telegram":{"bot_token":"t","chat_id":"c","takeover_snooze_minutes":2}}' WHERE id = )" +
      std::to_string(site_));
  EXPECT_EQ(SessionTakeoverSnoozeSeconds(db(), session_), 900);
  EXPECT_EQ(SessionTakeoverSnoozeSeconds(db(), 999999), 300);
  EXPECT_EQ(SessionTakeoverSnoozeSeconds(db(), 0), 300);

  // Without a bot token and chat id Telegram is not ready, yet its minutes still count: 2 * 60 =
  // 120.
  db_->Exec(R"(UPDATE qd_sites SET notify_config = '{"telegram":{"takeover_snooze_minutes":2}}' WHERE id = )" +
            std::to_string(site_));
  EXPECT_EQ(SessionTakeoverSnoozeSeconds(db(), session_), 120) << "nothing ready: Telegram's minutes";
}

TEST_F(AgentLinksTest, SnoozeUntilIsStoredForPositiveValuesOnly) {
  auto snooze = [&] {
    auto row = db_->Row("SELECT im_snooze_until FROM qd_sessions WHERE id = ?", {session_});
    return row.has_value() ? RowInt(*row, "im_snooze_until") : -1;
  };
  // Neither a time of 0 nor a session id of 0 may write anything, so the column still reads 0
  // before the real write.
  SetSessionIMSnooze(db(), session_, 0);
  SetSessionIMSnooze(db(), 0, 5000);
  EXPECT_EQ(snooze(), 0);
  SetSessionIMSnooze(db(), session_, 5000);
  EXPECT_EQ(snooze(), 5000);
}

}  // namespace
}  // namespace quendal
