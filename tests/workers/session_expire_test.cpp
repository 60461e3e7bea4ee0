/*
 * Tests the run that closes idle chat sessions, from the choice of sessions to the stored notice
 * and the socket frames. Tests insert session rows with chosen timestamps and call RunAt with a
 * fixed clock, then read back rows, messages and frames. A callback between selection and closing
 * lets a test change a session in that gap. The ticker that spaces the runs is checked separately
 * with plain time points and no database.
 */
#include "workers/session_expire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "infra/db/database.h"
#include "services/chat/chat_messages.h"
#include "services/chat_test_env.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::ChatDbTest;
using testing::Now;

// A fixed "now" for the runs, well above every idle time used.
constexpr int64_t kNow = 1'700'000'000;
// 21600 seconds, the six hours named in the notice.
constexpr int64_t kLimit = kSessionIdleLimitSeconds;

class SessionExpireTest : public ChatDbTest {
 protected:
  // A skip or fatal failure in the base SetUp does not leave this function, and the inserts below
  // need the database it prepares.
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = AddSite(AddUser("owner"), "sk_quendal_000000000000000000000001");
    visitor_ = AddVisitor(site_, "0123456789abcdef0123456789abcdef");
  }

  // The timestamps are passed latest-priority first, the reverse of the column order in the
  // INSERT, so keep the two lists apart when changing either. A failed insert records a failure
  // and returns 0.
  int64_t Session(int status, int64_t last_message_at, int64_t updated_at, int64_t created_at) {
    auto id = db_->db().InsertPrepared(
        "INSERT INTO qd_sessions (site_id, visitor_id, status, created_at, updated_at, last_message_at)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        {site_, visitor_, status, created_at, updated_at, last_message_at});
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : 0;
  }
  // A queued session whose last message is `age` seconds before kNow.
  int64_t SessionAged(int64_t age) { return Session(0, kNow - age, kNow - age, kNow - age); }

  DbRow SessionRow(int64_t id) { return db_->Row("SELECT * FROM qd_sessions WHERE id = ?", {id}).value_or(DbRow{}); }
  int64_t Status(int64_t id) { return RowInt(SessionRow(id), "status"); }
  std::vector<DbRow> Messages(int64_t id) {
    auto rows = db_->db().GetAllPrepared("SELECT * FROM qd_messages WHERE session_id = ? ORDER BY id", {id});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<DbRow>{};
  }

  // One run with the clock standing at `now`.
  int RunAt(int64_t now, const std::function<void()>& after_select = {}) {
    // The after_select callback runs once the idle sessions are picked and before they are closed,
    // so a test can play a visitor or agent acting at that moment.
    return RunSessionExpire(SessionExpireDeps{.db = db(), .hub = hub(), .now = [now] { return now; }}, after_select);
  }

  int64_t site_ = 0, visitor_ = 0;
};

// Idle time counts from the last message, or from the last update if that is 0, or from the
// creation if both are 0. It must exceed the limit: 21601 seconds closes a session, 21600 does
// not.
TEST_F(SessionExpireTest, ClosesExactlyTheSessionsIdleBeyondSixHours) {
  struct Case {
    const char* what;
    int status;
    int64_t last_message_at, updated_at, created_at;
    bool closed;
  };
  // In several rows the lower-priority timestamps point to the opposite result. The first row was
  // updated and created at kNow but must close, and the second has an update old enough to close
  // it but must stay open.
  const std::vector<Case> cases = {
      {"queued, last message 21601 s ago", 0, kNow - kLimit - 1, kNow, kNow, true},
      {"queued, last message 21600 s ago", 0, kNow - kLimit, kNow - kLimit - 500, 1, false},
      {"active, no message, updated 21601 s ago", 1, 0, kNow - kLimit - 1, kNow, true},
      {"active, no message, updated 21600 s ago", 1, 0, kNow - kLimit, 1, false},
      {"active, no message or update, created 21601 s ago", 1, 0, 0, kNow - kLimit - 1, true},
      {"active, no message or update, created 21600 s ago", 1, 0, 0, kNow - kLimit, false},
      {"recent message outweighs an old update", 0, kNow - 60, kNow - kLimit - 500, 1, false},
      {"already closed", 2, kNow - kLimit - 500, kNow - kLimit - 500, 1, false},
  };
  std::vector<int64_t> ids;
  int want_closed = 0;
  for (const Case& c : cases) {
    ids.push_back(Session(c.status, c.last_message_at, c.updated_at, c.created_at));
    if (c.closed) ++want_closed;
  }

  EXPECT_EQ(RunAt(kNow), want_closed);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const DbRow row = SessionRow(ids[i]);
    const std::vector<DbRow> messages = Messages(ids[i]);
    // Rows left alone are checked as closely as closed ones, so a run that touches updated_at or
    // adds a notice to an open session fails here.
    EXPECT_EQ(RowInt(row, "last_message_at"), c.last_message_at) << "the notice leaves last_message_at alone";
    EXPECT_EQ(RowInt(row, "unread_agent"), 0);
    EXPECT_EQ(RowInt(row, "unread_visitor"), 0);
    if (c.closed) {
      EXPECT_EQ(RowInt(row, "status"), SessionStatusClosed);
      EXPECT_EQ(RowInt(row, "closed_at"), kNow);
      EXPECT_EQ(RowInt(row, "updated_at"), kNow);
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(RowInt(messages[0], "sender_type"), 3);
      EXPECT_EQ(RowInt(messages[0], "sender_id"), 0);
      EXPECT_EQ(RowText(messages[0], "msg_type"), "system");
      EXPECT_EQ(RowText(messages[0], "content"), "sys:session.idle_timeout_closed");
      EXPECT_EQ(RowInt(messages[0], "created_at"), kNow);
    } else {
      EXPECT_EQ(RowInt(row, "status"), c.status);
      EXPECT_EQ(RowInt(row, "closed_at"), 0);
      EXPECT_EQ(RowInt(row, "updated_at"), c.updated_at);
      EXPECT_TRUE(messages.empty());
    }
  }

  EXPECT_EQ(RunAt(kNow), 0) << "a closed session is not closed again";
}

// The stored content is a message key, and the text is chosen when it is read, so one row serves
// both languages.
TEST_F(SessionExpireTest, NoticeReadsInTheReadersLanguage) {
  const int64_t id = SessionAged(kLimit + 1);
  ASSERT_EQ(RunAt(kNow), 1);
  const std::vector<DbRow> messages = Messages(id);
  ASSERT_EQ(messages.size(), 1u);
  const std::string content = RowText(messages[0], "content");
  EXPECT_EQ(LocalizeSystemMessageContent(content, "en"),
            "The conversation was closed automatically after 6 hours without activity");
  EXPECT_EQ(LocalizeSystemMessageContent(content, "zh-cn"), "会话超过 6 小时无活动，已自动关闭");
}

TEST_F(SessionExpireTest, ClosesAtMostTwoHundredPerRunLowestIdsFirst) {
  std::string values;
  // Higher ids get older last messages, from kLimit + 10 seconds up to kLimit + 259. Taking the
  // longest idle first would therefore pick the high ids, and the check on the lowest 200 would
  // fail.
  for (int i = 0; i < 250; ++i) {
    if (i > 0) values += ",";
    values += "(" + std::to_string(site_) + "," + std::to_string(visitor_) + ",0,1,1," +
              std::to_string(kNow - kLimit - 10 - i) + ")";
  }
  db_->Exec("INSERT INTO qd_sessions (site_id, visitor_id, status, created_at, updated_at, last_message_at) VALUES " +
            values);
  auto ids = db_->db().GetAllPrepared("SELECT id FROM qd_sessions ORDER BY id");
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 250u);
  // The 200th lowest id is read from the table, so the test does not depend on where numbering
  // starts or on gaps.
  const int64_t id200 = RowInt((*ids)[199], "id");

  EXPECT_EQ(RunAt(kNow), 200);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sessions WHERE status = 2 AND id <= ?", {id200}), 200);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sessions WHERE status = 0"), 50);

  // The second run takes the 50 left over by the limit, and the third finds none. The 250 messages
  // match one notice per closed session.
  EXPECT_EQ(RunAt(kNow + 300), 50);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sessions WHERE status = 2"), 250);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_messages"), 250);
  EXPECT_EQ(RunAt(kNow + 600), 0);
}

// The widget of the closed session gets session.closed, while the owner's consoles get
// session.updated, even the one opened on another session. The comparisons cover the full list of
// frames, so a duplicate or extra frame fails too.
TEST_F(SessionExpireTest, WidgetAndConsolesAreTold) {
  const int64_t due = SessionAged(kLimit + 1);
  const int64_t fresh = SessionAged(10);
  auto widget = VisitorSocket(site_, visitor_, due);
  auto other_widget = VisitorSocket(site_, visitor_ + 1, fresh);
  auto console_a = AgentSocket(1);  // the site's owner
  auto console_b = AgentSocket(1, fresh);
  auto stranger = AgentSocket(2);  // another owner's console

  ASSERT_EQ(RunAt(kNow), 1);

  const json closed = {{"type", "session.closed"}, {"payload", {{"session_id", due}, {"reason", "idle_timeout"}}}};
  const json updated = {{"type", "session.updated"},
                        {"payload", {{"session_id", due}, {"closed", true}, {"reason", "idle_timeout"}}}};
  EXPECT_EQ(Frames(*widget), std::vector<json>{closed});
  EXPECT_TRUE(Frames(*other_widget).empty());
  EXPECT_EQ(Frames(*console_a), std::vector<json>{updated});
  EXPECT_EQ(Frames(*console_b), std::vector<json>{updated});
  EXPECT_TRUE(Frames(*stranger).empty());
}

// Both sessions are selected, then one is ended by other means before the closing step. Its
// closed_at of 42 differs from kNow, so a second close would show, and it must not count towards
// the result.
TEST_F(SessionExpireTest, SessionEndedAfterTheSelectionGetsNoNoticeAndNoFrames) {
  const int64_t ended = SessionAged(kLimit + 1);
  const int64_t due = SessionAged(kLimit + 1);
  auto widget = VisitorSocket(site_, visitor_, ended);
  auto console = AgentSocket(1);

  const int closed = RunAt(kNow, [&] {
    db_->Exec("UPDATE qd_sessions SET status = 2, closed_at = 42 WHERE id = " + std::to_string(ended));
  });
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(RowInt(SessionRow(ended), "closed_at"), 42) << "not closed a second time";
  EXPECT_TRUE(Messages(ended).empty());
  EXPECT_TRUE(Frames(*widget).empty());
  const std::vector<json> frames = Frames(*console);
  ASSERT_EQ(frames.size(), 1u) << "only the other session is announced";
  EXPECT_EQ(frames[0]["payload"]["session_id"], due);
}

// The new message leaves the status as queued, so checking the status again before closing is not
// enough: the idle time has to be checked again as well.
TEST_F(SessionExpireTest, MessageAfterTheSelectionKeepsTheSessionOpen) {
  const int64_t id = SessionAged(kLimit + 1);
  auto widget = VisitorSocket(site_, visitor_, id);
  auto console = AgentSocket(1);

  const int closed = RunAt(kNow, [&] {
    Result<int64_t> msg = InsertMessageTyped(db(), id, SenderVisitor, visitor_, "text", "still there?", kNow);
    // Inside the lambda a failed ASSERT leaves just the lambda, and the run then continues.
    ASSERT_TRUE(msg.ok()) << msg.error().message;
  });
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(Status(id), SessionStatusQueued);
  const std::vector<DbRow> messages = Messages(id);
  ASSERT_EQ(messages.size(), 1u) << "no closing notice";
  EXPECT_EQ(RowText(messages[0], "content"), "still there?");
  EXPECT_TRUE(Frames(*widget).empty());
  EXPECT_TRUE(Frames(*console).empty());
}

// Uses the real clock in place of a fixed one. The due session is an hour past the limit and the
// fresh one five hours short of it, so time passing during the test cannot change the result. For
// the same reason closed_at is compared with at least now, not with equality.
TEST_F(SessionExpireTest, RunOnTheClock) {
  const int64_t now = Now();
  const int64_t due = Session(0, now - kLimit - 3600, now - kLimit - 3600, 1);
  const int64_t fresh = Session(1, now - 3600, now - 3600, 1);
  EXPECT_EQ(RunSessionExpire(SessionExpireDeps{.db = db(), .hub = hub(), .now = ChatNow}), 1);
  EXPECT_EQ(Status(due), SessionStatusClosed);
  EXPECT_GE(RowInt(SessionRow(due), "closed_at"), now);
  EXPECT_EQ(Status(fresh), SessionStatusActive);
}

// With the table gone the selection fails; the run must return 0 and write the database's error
// text to stderr.
TEST_F(SessionExpireTest, FailedQueryIsLoggedAndTheRunEnds) {
  db_->Exec("DROP TABLE qd_sessions");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunAt(kNow), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("session expire: query: "), std::string::npos) << log;
  EXPECT_NE(log.find("qd_sessions"), std::string::npos) << "the error's text follows: " << log;
}

TEST_F(SessionExpireTest, CountIsLoggedOnlyInDebugMode) {
  const std::string line = "session expire: auto-closed 2 idle session(s)";
  for (bool debug : {false, true}) {
    config_.Load("chat-secret", debug);
    // Each round needs two new sessions, because those of the round before are already closed.
    // Both rounds close two, so the debug flag is what decides whether the line appears.
    SessionAged(kLimit + 1);
    SessionAged(kLimit + 2);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunAt(kNow), 2);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(line) != std::string::npos, debug) << log;
  }
}

// The next tick is the first point after now on the grid that starts at the current tick. Counting
// from the tick and not from now keeps the spacing: 300 with now at 1000 gives 1200, not 1300. A
// now exactly on a grid point moves to the one after it, so 600 gives 900.
TEST(SessionExpireTicker, KeepsAtMostOneTickAndDropsTheMissedOnes) {
  using std::chrono::seconds;
  using TP = std::chrono::steady_clock::time_point;
  // The expected values assume an interval of 300 seconds, so a change to kSessionExpireInterval
  // means new numbers in the table.
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSessionExpireInterval);
  struct Case {
    int tick, now, want;
  };
  const std::vector<Case> cases = {
      // Woke on time.
      {300, 300, 600},
      // The last run ended at 599: this run follows at once, the tick at 600 stays due.
      {300, 599, 600},
      // The last run outlasted the ticks at 600 and 900: this run is the one kept tick,
      // the missed ones are not made up.
      {300, 600, 900},
      {300, 1000, 1200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextSessionExpireTick(TP(seconds(c.tick)), TP(seconds(c.now)), interval), TP(seconds(c.want)))
        << c.tick << " " << c.now;
  }
}

}  // namespace
}  // namespace quendal
