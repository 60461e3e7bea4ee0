/*
 * Follows a visitor's chat from recognition by token, through opening and accepting a session, to
 * ending the chat under a new token. Most tests run on a real database with one site and one
 * visitor, and check three things together: the stored rows, the value returned, and the frames
 * that reach the widget and the consoles. Times are passed in, so stored timestamps can be
 * compared exactly. Place look-ups and page events are read back from the fixture's recorded
 * calls. The last test swaps in a database that fails, to keep a failed look-up apart from an
 * unknown visitor.
 */
#include "services/chat/chat_sessions.h"

#include <gtest/gtest.h>

#include "infra/i18n/translate.h"
#include "services/chat/chat_messages.h"
#include "services/chat_test_env.h"
#include "services/visitors/chat_visitors.h"
#include "infra/db/row_reader.h"
#include "support/failing_database.h"

namespace quendal {
namespace {

using testing::ChatDbTest;
using testing::FailingDatabase;

constexpr const char* kKey = "sk_quendal_00000000000000000000000a";
// Has the generated form, 32 lowercase hexadecimal digits, which a new visitor is allowed to keep.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// The time the operations below are told it is.
constexpr int64_t kNow = 1700000000;

class ChatSessionsTest : public ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = AddSite(10, kKey);
    visitor_ = AddVisitor(site_, kToken);
  }

  // Dereferences the row unchecked, so it may be used only with the id of a stored session.
  DbRow Session(int64_t id) { return *db_->Row("SELECT * FROM qd_sessions WHERE id = ?", {id}); }

  int64_t site_ = 0, visitor_ = 0;
};

TEST_F(ChatSessionsTest, OpenSessionIsTheNewestQueuedOrActiveOne) {
  EXPECT_EQ(OpenSessionOf(site_, visitor_), 0);
  const int64_t older = AddSession(site_, visitor_, 0);
  const int64_t active = AddSession(site_, visitor_, 1, 7);
  // This closed session and the other site's one are added after the active one, so picking simply
  // the latest row would give the wrong answer.
  AddSession(site_, visitor_, 2);
  AddSession(site_ + 1, visitor_, 0);  // another site
  EXPECT_EQ(OpenSessionOf(site_, visitor_), active);
  // Closing the active session brings the older queued one back as the open session, which shows
  // that the answer is worked out from the rows' current status.
  db_->Exec("UPDATE qd_sessions SET status = 2 WHERE id = " + std::to_string(active));
  EXPECT_EQ(OpenSessionOf(site_, visitor_), older);

  Result<int64_t> created = CreateSession(db(), site_, visitor_, "https://shop.test/p", "https://ref.test/", kNow);
  ASSERT_TRUE(created.ok()) << created.error().message;
  const DbRow s = Session(*created);
  EXPECT_EQ(RowInt(s, "status"), SessionStatusQueued);
  EXPECT_EQ(RowText(s, "source_url"), "https://shop.test/p");
  EXPECT_EQ(RowText(s, "referrer"), "https://ref.test/");
  for (const char* column : {"created_at", "updated_at", "last_message_at"}) EXPECT_EQ(RowInt(s, column), kNow);
  EXPECT_EQ(OpenSessionOf(site_, visitor_), *created);

  // Belonging is a matter of site and visitor alone: the older session qualifies although a newer
  // one is now open.
  EXPECT_TRUE(SessionOfVisitor(db(), site_, visitor_, older));
  EXPECT_FALSE(SessionOfVisitor(db(), site_ + 1, visitor_, older)) << "another site";
  EXPECT_FALSE(SessionOfVisitor(db(), site_, visitor_ + 1, older)) << "another visitor";
  EXPECT_FALSE(SessionOfVisitor(db(), site_, visitor_, 0));
}

TEST_F(ChatSessionsTest, AcceptingPostsTheNoticeAndTellsTheRoom) {
  const int64_t session = AddSession(site_, visitor_, 0);
  // Starts the counter at 4 so that the zero expected after accepting proves a reset.
  db_->Exec("UPDATE qd_sessions SET unread_agent = 4 WHERE id = " + std::to_string(session));
  auto widget = VisitorSocket(site_, visitor_, session);
  auto console = AgentSocket(10);  // the site's owner
  auto other_owner = AgentSocket(11);

  ASSERT_TRUE(AcceptSession(db(), hub(), session, 7, kNow).ok());
  DbRow s = Session(session);
  EXPECT_EQ(RowInt(s, "status"), SessionStatusActive);
  EXPECT_EQ(RowInt(s, "agent_id"), 7);
  EXPECT_EQ(RowInt(s, "unread_agent"), 0);
  EXPECT_EQ(RowInt(s, "updated_at"), kNow);

  const auto frames = Frames(*widget);
  // The order matters to the widget: the notice comes first, then the assignment, and last the
  // status, which already reads "active" because the row was updated before it was built.
  ASSERT_EQ(FrameTypes(frames), (std::vector<std::string>{"message.new", "session.assigned", "service.status"}));
  EXPECT_EQ(frames[0]["payload"]["sender_type"], 3);
  EXPECT_EQ(frames[0]["payload"]["content"], T("handlers.chat.agent_joined"));
  EXPECT_EQ(frames[0]["payload"]["created_at"], kNow);
  EXPECT_EQ(frames[1]["payload"], (nlohmann::json{{"session_id", session}, {"agent_id", 7}}));
  EXPECT_EQ(frames[2]["payload"]["service_state"], "active");
  EXPECT_EQ(frames[2]["payload"]["online"], true) << "the owner is connected";
  // The frame carries the translated text while the row keeps the translation key, so the stored
  // notice is not tied to the language in use when the agent joined.
  EXPECT_EQ(RowText(*db_->Row("SELECT content FROM qd_messages WHERE session_id = ?", {session}), "content"),
            "handlers.chat.agent_joined")
      << "the notice is stored as its key";
  // This console is not attached to the session's room, so it gets the list update but none of the
  // room's three frames.
  EXPECT_EQ(FrameTypes(Frames(*console)), std::vector<std::string>{"session.updated"});
  EXPECT_TRUE(Frames(*other_owner).empty()) << "another owner's console hears nothing of this site";

  // Another agent takes it over: a second notice.
  ASSERT_TRUE(AcceptSession(db(), hub(), session, 8, kNow).ok());
  EXPECT_EQ(RowInt(Session(session), "agent_id"), 8);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_messages WHERE session_id = ?", {session}), 2);
}

TEST_F(ChatSessionsTest, AcceptingAClosedSessionChangesNothing) {
  const int64_t session = AddSession(site_, visitor_, 2);
  auto widget = VisitorSocket(site_, visitor_, session);
  // Success here does not mean the session was accepted. A caller that needs to know must look at
  // the row, since closed and unknown sessions both return ok and leave everything as it was.
  ASSERT_TRUE(AcceptSession(db(), hub(), session, 7, kNow).ok());
  ASSERT_TRUE(AcceptSession(db(), hub(), 999999, 7, kNow).ok()) << "an unknown session succeeds too";
  const DbRow s = Session(session);
  EXPECT_EQ(RowInt(s, "status"), SessionStatusClosed);
  EXPECT_EQ(RowInt(s, "agent_id"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_messages"), 0);
  EXPECT_TRUE(Frames(*widget).empty());
}

TEST_F(ChatSessionsTest, EndingTheChatClosesEveryOpenSessionAndRenewsTheToken) {
  const int64_t a = AddSession(site_, visitor_, 0);
  const int64_t b = AddSession(site_, visitor_, 1, 7);
  const int64_t closed = AddSession(site_, visitor_, 2);
  // One message in each session lets the counts below tell which sessions were emptied: 0 for the
  // two open ones, 1 for the one closed earlier.
  for (int64_t s : {a, b, closed}) {
    ASSERT_TRUE(InsertMessageTyped(db(), s, SenderVisitor, visitor_, "text", "hi", kNow).ok());
  }
  auto room_a = VisitorSocket(site_, visitor_, a);
  auto room_b = AgentSocket(10, b);  // the owner's console

  // The token is passed with spaces around it and must still find the visitor. The time is a
  // minute later, so closed_at, updated_at and last_seen_at can be told from earlier stamps.
  Result<std::string> token = ResetVisitorChat(db(), hub(), site_, std::string("  ") + kToken + " ", kNow + 60);
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_TRUE(IsGeneratedVisitorToken(*token));
  EXPECT_NE(*token, kToken);

  for (int64_t s : {a, b}) {
    const DbRow row = Session(s);
    EXPECT_EQ(RowInt(row, "status"), SessionStatusClosed);
    EXPECT_EQ(RowInt(row, "closed_at"), kNow + 60);
    EXPECT_EQ(RowInt(row, "updated_at"), kNow + 60);
    EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_messages WHERE session_id = ?", {s}), 0);
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_messages WHERE session_id = ?", {closed}), 1)
      << "a session closed before keeps its messages";

  const auto fa = Frames(*room_a);
  ASSERT_EQ(FrameTypes(fa), std::vector<std::string>{"session.closed"});
  EXPECT_EQ(fa[0]["payload"], (nlohmann::json{{"session_id", a}}));
  // The sessions are closed in the order a, b. The console hears a's update as the site's owner,
  // then b's close as a member of that room, then b's update.
  const auto fb = Frames(*room_b);  // the agent: its room's close and both updates
  EXPECT_EQ(FrameTypes(fb), (std::vector<std::string>{"session.updated", "session.closed", "session.updated"}));
  EXPECT_EQ(fb[0]["payload"], (nlohmann::json{{"session_id", a}, {"closed", true}}));

  EXPECT_EQ(*FindVisitorByToken(db(), site_, kToken), std::nullopt) << "the old token finds nobody";
  EXPECT_EQ(*FindVisitorByToken(db(), site_, *token), visitor_) << "same visitor row, new token";
  EXPECT_EQ(RowInt(*db_->Row("SELECT last_seen_at FROM qd_visitors WHERE id = ?", {visitor_}), "last_seen_at"),
            kNow + 60);
  EXPECT_EQ(OpenSessionOf(site_, visitor_), 0);

  // After the reset the old token is as unknown as a blank one, so all three report the visitor as
  // not found and no new visitor is made.
  for (const std::string& bad : {std::string(kToken), std::string("   "), std::string()}) {
    Result<std::string> again = ResetVisitorChat(db(), hub(), site_, bad, kNow);
    EXPECT_TRUE(IsVisitorNotFoundErr(again)) << "[" << bad << "]";
  }
}

TEST_F(ChatSessionsTest, VisitorsAreRecognisedOrCreated) {
  const char* ua = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36";
  // A known token refreshes the row.
  Result<int64_t> known =
      GetOrCreateVisitorIdent(db(), site_, kToken, "198.51.100.9", ua, "https://shop.test/", "", {}, kNow);
  ASSERT_TRUE(known.ok()) << known.error().message;
  EXPECT_EQ(*known, visitor_);
  DbRow v = *db_->Row("SELECT * FROM qd_visitors WHERE id = ?", {visitor_});
  // A known visit adds to the count and brings it to 2, while the rows created further down start
  // at 1.
  EXPECT_EQ(RowInt(v, "visit_count"), 2);
  EXPECT_EQ(RowText(v, "ip_last"), "198.51.100.9");
  EXPECT_EQ(RowText(v, "ip_city"), "Hangzhou");
  EXPECT_EQ(RowText(v, "device_type"), "mobile");
  EXPECT_EQ(RowText(v, "os"), "Android");
  EXPECT_EQ(RowText(v, "browser"), "Chrome");
  EXPECT_EQ(RowInt(v, "last_seen_at"), kNow);
  EXPECT_EQ(calls_.places, std::vector<std::string>{"198.51.100.9"});

  // Creation: which token the new visitor keeps.
  struct Case {
    std::string given;
    bool kept;
  };
  // A given token is kept only if it is exactly 32 lowercase hexadecimal digits. The last case is
  // 32 characters long too, but one is a space, leaving 31 digits. A rejected token is no error:
  // the visitor is created with a generated one.
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"fedcba9876543210fedcba9876543210", true},
           {"FEDCBA9876543210FEDCBA9876543210", false},  // not the generated form
           {"short", false},
           {"fedcba9876543210fedcba9876543210x", false},
           {" fedcba9876543210fedcba987654321", false},
       }) {
    Result<int64_t> id = GetOrCreateVisitorIdent(db(), site_, c.given, "203.0.113.1", "curl/8",
                                                 "https://shop.test/landing", "https://ref.test/", {}, kNow);
    ASSERT_TRUE(id.ok()) << id.error().message;
    ASSERT_NE(*id, visitor_);
    DbRow row = *db_->Row("SELECT * FROM qd_visitors WHERE id = ?", {*id});
    const std::string token = RowText(row, "visitor_token");
    EXPECT_TRUE(IsGeneratedVisitorToken(token)) << token;
    EXPECT_EQ(token == c.given, c.kept) << "[" << c.given << "]";
    EXPECT_EQ(RowInt(row, "visit_count"), 1);
    EXPECT_EQ(RowText(row, "ip_first"), "203.0.113.1");
    EXPECT_EQ(RowText(row, "landing_url"), "https://shop.test/landing");
    EXPECT_EQ(RowText(row, "referrer"), "https://ref.test/");
    EXPECT_EQ(RowText(row, "ip_country_code"), "CN");
    EXPECT_EQ(RowInt(row, "identity_verified"), 0);
    EXPECT_EQ(RowInt(row, "first_seen_at"), kNow);
    EXPECT_EQ(RowInt(row, "last_seen_at"), kNow);
    db_->Exec("DELETE FROM qd_visitors WHERE id = " + std::to_string(*id));  // the token may come again
  }
}

TEST_F(ChatSessionsTest, ANewVisitorKeepsItsIdentity) {
  VisitorIdentity identity;
  identity.user_id = "u-1";
  identity.name = "Ann";
  identity.email = "ann@shop.test";
  identity.meta = R"({"plan":"gold"})";
  identity.has_meta = true;
  identity.verified = true;
  // The empty token forces a new visitor, so the identity is stored by the creating path. The
  // second call below passes the token that was generated here and takes the path for a known
  // visitor.
  Result<int64_t> id = GetOrCreateVisitorIdent(db(), site_, "", "203.0.113.1", "", "", "", identity, kNow);
  ASSERT_TRUE(id.ok());
  std::optional<VisitorSummary> v = LoadVisitorSummary(db(), *id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->external_user_id, "u-1");
  EXPECT_EQ(v->name, "Ann");
  EXPECT_EQ(v->email, "ann@shop.test");
  EXPECT_TRUE(v->identity_verified);
  EXPECT_EQ(RowText(*db_->Row("SELECT meta_json FROM qd_visitors WHERE id = ?", {*id}), "meta_json"),
            R"({"plan":"gold"})");

  // Unverified identity of a known visitor is stored without the mark.
  identity.verified = false;
  identity.name = "Bob";
  ASSERT_TRUE(GetOrCreateVisitorIdent(db(), site_, v->visitor_token, "203.0.113.1", "", "", "", identity, kNow).ok());
  v = LoadVisitorSummary(db(), *id);
  EXPECT_EQ(v->name, "Bob");
  // The mark was true after the first call, so a later unverified identity removes it as well as
  // changing the name.
  EXPECT_FALSE(v->identity_verified);
}

TEST_F(ChatSessionsTest, PageViewsGoToTheEventStore) {
  RecordPageView(visitor_, site_, "https://shop.test/p", "", kNow);
  ASSERT_EQ(calls_.page_events.size(), 1u);
  const ChatPageEvent& e = calls_.page_events[0];
  EXPECT_EQ(e.visitor_id, visitor_);
  EXPECT_EQ(e.site_id, site_);
  // A plain page view leaves the type and title empty and the duration at 0; it is told by its
  // address, ids and time.
  EXPECT_EQ(e.event_type, "");
  EXPECT_EQ(e.url, "https://shop.test/p");
  EXPECT_EQ(e.title, "");
  EXPECT_EQ(e.duration_seconds, 0);
  EXPECT_EQ(e.created_at, kNow);
}

// A visitor lookup that fails is an error all the way up, never "no such
// visitor": the widget would drop its token, and a new visitor row would
// stand in for the known one.
TEST(ChatVisitorLookup, AFailedLookupIsAnErrorNotAnUnknownVisitor) {
  FailingDatabase db;
  Result<std::optional<int64_t>> found = FindVisitorByToken(db, 1, kToken);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, FailingDatabase::kMessage);
  // An empty token is answered before the database is asked, so even a failing one yields "nobody"
  // here and not an error.
  EXPECT_EQ(*FindVisitorByToken(db, 1, ""), std::nullopt) << "an empty token asks nothing";

  Hub hub;
  Result<std::string> reset = ResetVisitorChat(db, hub, 1, kToken, kNow);
  ASSERT_FALSE(reset.ok());
  // Both outcomes are errors, so callers must use this check to tell a token that matches nobody
  // from a look-up that did not work.
  EXPECT_FALSE(IsVisitorNotFoundErr(reset)) << reset.error().message;

  Result<int64_t> visitor = GetOrCreateVisitorIdent(db, 1, kToken, "203.0.113.1", "", "", "", {}, kNow);
  ASSERT_FALSE(visitor.ok());
  EXPECT_EQ(visitor.error().message, FailingDatabase::kMessage);
}

}  // namespace
}  // namespace quendal
