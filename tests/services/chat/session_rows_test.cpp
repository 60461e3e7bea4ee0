// The owner's session rows: the text helpers, the annotator on rows in
// memory, and the one query against a real database.
#include "services/chat/session_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/account_test_env.h"
#include "services/chat_test_env.h"
#include "services/chat/chat_types.h"
#include "services/common/opaque_ref.h"
#include "support/test_helpers.h"
#include "infra/db/row_reader.h"
#include "infra/brand.h"

namespace quendal {
namespace {

using testing::Repeat;
using testing::ScopedTimeZone;
using testing::TempConfig;

// The shipped language packs, a configuration with a reference secret, and
// English bound to the test's thread.
class SessionRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Load("rows-secret");
    // A fatal failure in a helper ends only the helper; the wrapper makes SetUp return too, before
    // a locale is bound without its packs.
    ASSERT_NO_FATAL_FAILURE(testing::UseShippedLanguagePacks());
    english_ = std::make_unique<ScopedRequestLocale>("en");
  }
  void TearDown() override {
    // The binding is released before the locale state is reset, the reverse of the set-up order.
    // After a failed SetUp the pointer is null and reset does nothing.
    english_.reset();
    ResetLocalesForTesting();
  }

  TempConfig config_;
  // Held by pointer so that binding can wait until the packs are loaded and end before they are
  // reset, which a plain member's lifetime would not allow.
  std::unique_ptr<ScopedRequestLocale> english_;
};

// The units switch at 60 and 3600 seconds, and the remainder is dropped, not rounded. For example
// 2 * 3600 + 59 * 60 + 59 is 10799 seconds and reads as 2 hours 59 minutes. Whole hours use the
// format without minutes, and hours are not turned into days.
TEST_F(SessionRowsTest, DurationPicksTheUnitByLength) {
  const std::string open = T("handlers.session.status.open");
  struct Case {
    const char* name;
    int64_t created, end;
    int status;
    std::string want;
  };
  const int64_t t0 = 1700000000;
  // Status 2 is measured from start to end; the other statuses here give the open text whatever
  // the end is. A start of 0 gives an empty text before the status counts, and so does a closed
  // session whose end is missing or lies before its start.
  const std::vector<Case> cases = {
      {"59 seconds", t0, t0 + 59, 2, Tf("handlers.session.duration_sec_fmt", 59)},
      {"no time at all", t0, t0, 2, Tf("handlers.session.duration_sec_fmt", 0)},
      {"60 seconds is a minute", t0, t0 + 60, 2, Tf("handlers.session.duration_min_fmt", 1)},
      {"minutes round down", t0, t0 + 3599, 2, Tf("handlers.session.duration_min_fmt", 59)},
      {"3600 seconds is an hour", t0, t0 + 3600, 2, Tf("handlers.session.duration_hour_fmt", 1)},
      {"3660 seconds", t0, t0 + 3660, 2, Tf("handlers.session.duration_hour_min_fmt", 1, 1)},
      {"hours and minutes round down", t0, t0 + 2 * 3600 + 59 * 60 + 59, 2,
       Tf("handlers.session.duration_hour_min_fmt", 2, 59)},
      {"many hours", t0, t0 + 50 * 3600, 2, Tf("handlers.session.duration_hour_fmt", 50)},
      {"queued, however old", 1, t0, 0, open},
      {"active without an end", t0, 0, 1, open},
      {"unknown status", t0, t0 + 10, 7, open},
      {"closed without an end", t0, 0, 2, ""},
      {"closed before it began", t0, t0 - 1, 2, ""},
      {"no start", 0, t0, 2, ""},
      {"no start while open", 0, 0, 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSessionDuration(c.created, c.end, c.status), c.want) << c.name;
  // Guards the cases above: if the lookup handed back the key itself, both sides would still match
  // and the missing translation would go unnoticed.
  EXPECT_NE(open, "handlers.session.status.open") << "the pack holds the key";
}

// The text is trimmed, then the scheme and host are dropped when a path longer than a slash
// follows. With no path the host part is kept, and a bare slash or an empty remainder leaves the
// whole URL.
TEST_F(SessionRowsTest, ShortDisplayURLKeepsThePathOrTheHost) {
  struct Case {
    const char* name;
    std::string in;
    int n;
    std::string want;
  };
  // A slash and 59 letters make 60 characters: too long for a limit of 48, an exact fit for 60.
  // They are ASCII, so the byte-based substr below cuts at the same place as a count by
  // characters.
  const std::string path60 = "/" + Repeat("p", 59);
  // The ellipsis comes on top of the limit, so a cut at 48 yields 49 characters. In the last case
  // the slash and 35 of the 40 three-byte characters make up the limit of 36; a cut at 36 bytes
  // would split a character.
  const std::vector<Case> cases = {
      {"path and query", "https://shop.example.com/cart/checkout?step=2", 48, "/cart/checkout?step=2"},
      {"fragment kept", "http://a.example/x#top", 48, "/x#top"},
      {"path only a slash stays whole", "https://shop.example.com/", 48, "https://shop.example.com/"},
      {"no path gives the host", "https://shop.example.com", 48, "shop.example.com"},
      {"query without a path stays in the host part", "https://h.example?x=1", 48, "h.example?x=1"},
      {"nothing after the scheme", "https://", 48, "https://"},
      {"no scheme is used whole", "shop.example.com/a", 48, "shop.example.com/a"},
      {"blank", "   ", 48, ""},
      {"trimmed first", "  https://a.example/b  ", 48, "/b"},
      {"60 characters cut to 48", "https://a.example" + path60, 48, path60.substr(0, 48) + "…"},
      {"exactly n stays", "https://a.example" + path60, 60, path60},
      {"cut by characters", "https://a.example/" + Repeat("路", 40), 36, "/" + Repeat("路", 35) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortDisplayURL(c.in, c.n), c.want) << c.name;
}

TEST_F(SessionRowsTest, FixedLabels) {
  // These labels stay Chinese although English is bound to the thread. An empty type gets the
  // unknown label, while an unlisted one is returned unchanged, and matching is case-sensitive, as
  // "Mobile" shows.
  const std::vector<std::pair<std::string, std::string>> devices = {
      {"mobile", "手机"}, {"tablet", "平板"}, {"desktop", "电脑"}, {"", "未知"},
      {"bot", "bot"},     {"Mobile", "Mobile"},
  };
  for (const auto& [type, label] : devices) EXPECT_EQ(DeviceTypeLabel(type), label) << type;

  EXPECT_EQ(SessionMsgSenderLabel(1), T("handlers.session.role.visitor"));
  EXPECT_EQ(SessionMsgSenderLabel(2), T("handlers.session.role.agent"));
  EXPECT_EQ(SessionMsgSenderLabel(3), T("handlers.session.role.system"));
  // Values on both sides of the known range 1 to 3 give an empty label and not a fallback word.
  for (int64_t other : {0, 4, -1}) EXPECT_EQ(SessionMsgSenderLabel(other), "") << other;
}

TEST_F(SessionRowsTest, LocalTimeTextUsesTheServerZone) {
  const int64_t t = 1709802300;  // 2024-03-07 09:05:00 UTC
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(LocalTimeText(t), "03-07 09:05");
    EXPECT_EQ(LocalTimeText(1), "01-01 00:00");
  }
  {
    // POSIX zone strings count hours west of UTC, so "CST-8" is eight hours ahead: 09:05 becomes
    // 17:05. Seven hours later it is 16:05 UTC, which is already 00:05 on the next local day.
    ScopedTimeZone east("CST-8");
    EXPECT_EQ(LocalTimeText(t), "03-07 17:05");
    EXPECT_EQ(LocalTimeText(t + 7 * 3600), "03-08 00:05") << "the local day, not the UTC one";
  }
  // Zero and negative times mean no time and give an empty text; the value 1 above is the smallest
  // that is formatted.
  EXPECT_EQ(LocalTimeText(0), "");
  EXPECT_EQ(LocalTimeText(-5), "");
}

// A closed session whose values steer the annotator into its fallbacks: the name is only spaces,
// closed_at is 0 and there is no last message time. The tests change single columns of this row to
// reach other branches.
DbRow SampleRow() {
  return DbRow{
      {"id", int64_t{42}},
      {"visitor_id", int64_t{7}},
      {"visitor_name", std::string("  ")},
      {"status", int64_t{2}},
      {"created_at", int64_t{1709802300}},
      {"updated_at", int64_t{1709802300 + 3660}},
      {"closed_at", int64_t{0}},
      {"last_message_at", int64_t{0}},
      {"ip_last", std::string("203.0.113.9")},
      {"ip_country", std::string("中国")},
      {"ip_region", std::string("浙江")},
      {"ip_city", std::string("杭州")},
      {"ip_country_code", std::string("CN")},
      {"lead_level", int64_t{2}},
      {"device_type", std::string("tablet")},
      {"source_url", std::string("https://shop.example.com/cart?x=1")},
      {"referrer", std::string("https://www.search.example/")},
      {"last_msg_content", std::string(kAgentJoinedNotice)},
      {"last_msg_sender", int64_t{3}},
  };
}

TEST_F(SessionRowsTest, AnnotatorAddsTheDisplayFields) {
  // The zone is fixed before the row is annotated, because the expected time text depends on the
  // local zone of the process.
  ScopedTimeZone utc("UTC0");
  DbRow row = SampleRow();
  AnnotateUserSessionRow(row);

  ASSERT_TRUE(row.count("session_ref"));
  // The reference is checked by decoding it back to the id, so the test does not depend on its
  // exact text.
  Result<int64_t> decoded = DecodeSessionRef(RowText(row, "session_ref"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, 42);
  // The name of two spaces counts as missing, so the label is built from the prefix and visitor id
  // 7.
  EXPECT_EQ(RowText(row, "visitor_label"), T("handlers.leads.visitor_prefix") + "7");
  EXPECT_EQ(RowText(row, "ip_last_masked"), "203.0.*.*");
  // The place in the installation's default language.
  const bool english = GetDefaultLocale().starts_with("en");
  // The expected text follows the default locale and not the English bound to this thread, so
  // either language can be right depending on the installation.
  EXPECT_EQ(RowText(row, "geo_label"), english ? "China · Zhejiang · Hangzhou" : "中国 · 浙江 · 杭州");
  EXPECT_EQ(RowText(row, "geo_short"), english ? "Hangzhou" : "杭州");
  EXPECT_EQ(RowText(row, "lead_level_name"), "高意向");
  EXPECT_EQ(RowText(row, "lead_level_color"), "#f97316");
  EXPECT_EQ(RowText(row, "device_label"), "平板");
  EXPECT_EQ(RowText(row, "source_url_short"), "/cart?x=1");
  // The referrer's path is only a slash, so the whole URL is kept, unlike source_url above, which
  // shrinks to its path and query.
  EXPECT_EQ(RowText(row, "referrer_short"), "https://www.search.example/");
  // The annotator overwrites the stored notice itself, not just the preview, so a caller that
  // needs the stored text must read it before annotating.
  EXPECT_EQ(RowText(row, "last_msg_content"), "An agent has joined the conversation");
  EXPECT_EQ(RowText(row, "last_msg_preview"), "An agent has joined the conversation");
  EXPECT_EQ(RowText(row, "last_msg_sender_label"), T("handlers.session.role.system"));
  // updated_at lies 3660 seconds after created_at, which gives 1 hour 1 minute.
  EXPECT_EQ(RowText(row, "duration_label"), Tf("handlers.session.duration_hour_min_fmt", 1, 1))
      << "closed_at 0 measures up to updated_at";
  EXPECT_EQ(RowText(row, "created_at_text"), "03-07 09:05");
  // The field is left out and not set to an empty text, so readers of the row must allow for its
  // absence.
  EXPECT_EQ(row.count("last_message_at_text"), 0u) << "only for times of 1 or more";
  EXPECT_EQ(RowInt(row, "id"), 42) << "columns are kept";
}

TEST_F(SessionRowsTest, AnnotatorEdgeRows) {
  {  // A stored notice in the other language's text is shown in the request's.
    DbRow row = SampleRow();
    // The stored text is taken from the Chinese pack, so this passes only if the annotator
    // recognises a notice by its wording and finds the matching text for the request.
    row["last_msg_content"] = TLocale("zh-cn", "handlers.chat.session_idle_timeout_closed");
    AnnotateUserSessionRow(row);
    EXPECT_EQ(RowText(row, "last_msg_content"), T("handlers.chat.session_idle_timeout_closed"));
  }
  {  // An attachment keeps its JSON text; its preview reads as its kind and name.
    const std::string image =
        R"({"url":"/uploads/2024/03/0123456789abcdef0123456789abcdef.png","name":"photo.png","size":2048,)"
        R"("mime":"image/png"})";
    const std::string file =
        R"({"url":"/uploads/2024/03/0123456789abcdef0123456789abcdef.pdf","name":"invoice.pdf","size":9,)"
        R"("mime":"application/pdf"})";
    // This has the shape of an attachment, but its URL is not an upload path, so it is treated as
    // ordinary text. It is 56 characters long, and the preview keeps 42 and adds the ellipsis.
    const std::string not_upload = R"({"url":"https://elsewhere.example/a.png","name":"a.png"})";
    const struct {
      std::string content, preview;
    } cases[] = {
        {image, Tf("handlers.session.preview_image", "photo.png")},
        {file, Tf("handlers.session.preview_file", "invoice.pdf")},
        {not_upload, not_upload.substr(0, 42) + "…"},
    };
    for (const auto& c : cases) {
      DbRow row = SampleRow();
      row["last_msg_content"] = c.content;
      row["last_msg_sender"] = int64_t{1};
      AnnotateUserSessionRow(row);
      EXPECT_EQ(RowText(row, "last_msg_content"), c.content);
      EXPECT_EQ(RowText(row, "last_msg_preview"), c.preview) << c.content;
      EXPECT_EQ(RowText(row, "last_msg_sender_label"), T("handlers.session.role.visitor"));
    }
    // Pins the English wording once, since the cases above build their expected text with the same
    // call and would not notice a wrong format.
    EXPECT_EQ(Tf("handlers.session.preview_image", "photo.png"), "Image: photo.png");
  }
  {  // An explicit closed_at wins over updated_at; an open session is "open".
    DbRow row = SampleRow();
    row["closed_at"] = int64_t{1709802300 + 59};
    row["last_message_at"] = int64_t{1709802300};
    AnnotateUserSessionRow(row);
    EXPECT_EQ(RowText(row, "duration_label"), Tf("handlers.session.duration_sec_fmt", 59));
    EXPECT_TRUE(row.count("last_message_at_text"));
    // Annotating the same row again must replace the earlier duration. closed_at is still set
    // here, yet status 1 wins and the label is the open text.
    row["status"] = int64_t{1};
    AnnotateUserSessionRow(row);
    EXPECT_EQ(RowText(row, "duration_label"), T("handlers.session.status.open"));
  }
  {  // A row of nothing but NULLs and no messages still gets every field.
    // Most columns are absent and device_type is NULL, and both must read like empty values.
    // Visitor id 0 gives the plain visitor word with no number. The missing created_at counts as
    // no start, so the duration is empty and not the open text.
    DbRow row = {{"id", int64_t{5}}, {"visitor_id", int64_t{0}}, {"device_type", DbValue{}},
                 {"last_msg_content", std::string()}, {"last_msg_sender", int64_t{0}}};
    AnnotateUserSessionRow(row);
    EXPECT_EQ(RowText(row, "visitor_label"), T("handlers.chat.visitor"));
    EXPECT_EQ(RowText(row, "device_label"), "未知");
    EXPECT_EQ(RowText(row, "lead_level_name"), "未标记");
    EXPECT_EQ(RowText(row, "lead_level_color"), "#94a3b8");
    EXPECT_EQ(RowText(row, "geo_label"), "");
    EXPECT_EQ(RowText(row, "ip_last_masked"), "");
    EXPECT_EQ(RowText(row, "last_msg_preview"), "");
    EXPECT_EQ(RowText(row, "last_msg_sender_label"), "");
    EXPECT_EQ(RowText(row, "duration_label"), "");
    EXPECT_EQ(RowText(row, "source_url_short"), "");
    // As with the last message time, a missing creation time adds no field at all.
    EXPECT_EQ(row.count("created_at_text"), 0u);
  }
}

TEST_F(SessionRowsTest, TemplateFormLeavesTheVisitorTokenOut) {
  DbRow row = SampleRow();
  // Added here because the sample row has no token; without it the check that the token is dropped
  // would prove nothing.
  row["visitor_token"] = std::string(32, 'a');
  // A NULL column must stay in the object as a JSON null, so that a template can still find the
  // key.
  row["source_url"] = DbValue{};
  // A time column has its own value type and must come out as plain seconds, as the check on
  // "seen" shows.
  row["seen"] = DbTime{1700000000};
  const nlohmann::json j = UserSessionRowJSON(row);
  EXPECT_FALSE(j.contains("visitor_token"));
  EXPECT_EQ(j["id"], 42);
  EXPECT_EQ(j["ip_city"], "杭州");
  EXPECT_TRUE(j["source_url"].is_null());
  EXPECT_EQ(j["seen"], 1700000000);
  // Exactly one column may disappear; this catches other columns being dropped or extra ones being
  // added.
  EXPECT_EQ(j.size(), row.size() - 1);
  EXPECT_EQ(UserSessionRowsJSON({row, row}).size(), 2u);
}

// The query against the installation schema, with English bound to the
// test's thread.
class SessionRowsQueryTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // Stops before binding English when the base fixture skipped or failed, since the test body
    // will not run then.
    if (IsSkipped() || HasFatalFailure()) return;
    english_ = std::make_unique<ScopedRequestLocale>("en");
  }
  void TearDown() override {
    // The derived fixture releases its locale before the base tears down, in reverse order of
    // set-up.
    english_.reset();
    ChatDbTest::TearDown();
  }

  // Users get no agent row unless this is called, which lets a test cover both a blank display
  // name and a missing row.
  void AddAgent(int64_t user, const std::string& display) {
    Insert("INSERT INTO qd_agents (user_id, display_name) VALUES (?, ?)", {user, display});
  }
  // An active session updated at `updated`.
  int64_t AddActiveSession(int64_t site, int64_t visitor, int64_t agent, int64_t updated) {
    // Status 1 and the creation time 100 are fixed; the source URL has a path, so its short form
    // is expected to be "/p".
    return Insert(
        "INSERT INTO qd_sessions (site_id, visitor_id, agent_id, status, source_url, created_at, updated_at)"
        " VALUES (?, ?, ?, 1, 'https://shop.example/p', 100, ?)",
        {site, visitor, agent, updated});
  }
  // The creation time is passed in separately from the id, so a test can store messages whose
  // times disagree with their insertion order.
  void AddMessage(int64_t session, int64_t sender, const std::string& content, int64_t created) {
    Insert("INSERT INTO qd_messages (session_id, sender_type, content, created_at) VALUES (?, ?, ?, ?)",
           {session, sender, content, created});
  }

  std::unique_ptr<ScopedRequestLocale> english_;
};

TEST_F(SessionRowsQueryTest, OneQueryJoinsVisitorSiteAgentAndLastMessage) {
  const int64_t owner = AddUser("owner");
  const int64_t named = AddUser("named_agent");
  const int64_t blank = AddUser("blank_agent");
  const int64_t bare = AddUser("bare_agent");
  AddAgent(named, "Nina");
  AddAgent(blank, "  ");
  const int64_t site = Insert("INSERT INTO qd_sites (user_id, site_key, name) VALUES (?, 'k1', 'Shop')", {owner});
  const int64_t visitor = Insert(
      "INSERT INTO qd_visitors (site_id, visitor_token, name, ip_last, browser, os, device_type, lead_level,"
      " email, external_user_id, ip_country, ip_region, ip_city, ip_country_code)"
      " VALUES (?, 'tok', 'Vera', '198.51.100.4', 'Chrome', 'Linux', 'mobile', 3, 'v@example.com', 'ext-1',"
      " '中国', '浙江', '杭州', 'CN')",
      {site});

  struct Case {
    const char* name;
    int64_t agent;
    std::string want;
  };
  // The agent's name falls back in steps: a non-blank display name, then the user name, then an
  // empty text. The last two cases show that a session without an agent, or with one whose user is
  // gone, still appears in the result.
  const std::vector<Case> cases = {
      {"display name", named, "Nina"},
      {"blank display name: the user name", blank, "blank_agent"},
      {"no agent row: the user name", bare, "bare_agent"},
      {"no agent", 0, ""},
      {"agent user gone", 999999, ""},
  };
  int64_t updated = 1000;
  std::vector<int64_t> ids;
  // Ids are kept in insertion order, which the query's ORDER BY s.id must reproduce for the
  // comparison by index below.
  for (const Case& c : cases) ids.push_back(AddActiveSession(site, visitor, c.agent, updated++));
  // Messages of the first session, stored with times out of id order: the
  // last message is the one with the highest id.
  AddMessage(ids[0], 1, "first", 300);
  // Its time of 100 is earlier than the 300 of the first message, so choosing by created_at would
  // return "first" and fail the check.
  AddMessage(ids[0], 2, "latest by id", 100);
  // A session whose visitor is gone.
  const int64_t orphan = AddActiveSession(site, 888888, 0, updated++);

  // The caller supplies the filter and order as SQL text that uses the query's own aliases, st for
  // the site and s for the session. The owner's id is bound separately as a parameter.
  auto rows = QueryUserSessionRows(db_->db(), "WHERE st.user_id = ? ORDER BY s.id", {owner});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // The extra row is the session without a visitor. The check is fatal because the code below
  // indexes the rows by position.
  ASSERT_EQ(rows->size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(RowInt((*rows)[i], "id"), ids[i]);
    EXPECT_EQ(RowText((*rows)[i], "agent_name"), cases[i].want) << cases[i].name;
  }

  const DbRow& first = (*rows)[0];
  EXPECT_EQ(RowText(first, "visitor_name"), "Vera");
  EXPECT_EQ(RowText(first, "visitor_label"), "Vera");
  EXPECT_EQ(RowText(first, "visitor_token"), "tok");
  EXPECT_EQ(RowText(first, "site_name"), "Shop");
  EXPECT_EQ(RowText(first, "browser"), "Chrome");
  EXPECT_EQ(RowText(first, "os"), "Linux");
  EXPECT_EQ(RowText(first, "email"), "v@example.com");
  EXPECT_EQ(RowText(first, "external_user_id"), "ext-1");
  EXPECT_EQ(RowInt(first, "lead_level"), 3);
  EXPECT_EQ(RowText(first, "device_label"), "手机");
  EXPECT_EQ(RowText(first, "ip_last_masked"), "198.51.*.*");
  EXPECT_EQ(RowText(first, "geo_short"), GetDefaultLocale().starts_with("en") ? "Hangzhou" : "杭州");
  EXPECT_EQ(RowInt(first, "site_id"), site) << "the session's own columns stay";
  EXPECT_EQ(RowText(first, "source_url_short"), "/p");
  // Joining the two messages must not duplicate the session: they show up as a count of 2 on a
  // single row.
  EXPECT_EQ(RowInt(first, "msg_count"), 2);
  EXPECT_EQ(RowText(first, "last_msg_content"), "latest by id");
  EXPECT_EQ(RowInt(first, "last_msg_sender"), 2);
  EXPECT_EQ(RowText(first, "last_msg_sender_label"), T("handlers.session.role.agent"));
  EXPECT_TRUE(first.count("session_ref")) << "annotated";

  // The second session got no messages, so its count and sender read as 0 and its text as empty,
  // which the annotator then handles like any quiet session.
  const DbRow& silent = (*rows)[1];
  EXPECT_EQ(RowInt(silent, "msg_count"), 0);
  EXPECT_EQ(RowText(silent, "last_msg_content"), "");
  EXPECT_EQ(RowInt(silent, "last_msg_sender"), 0);

  // The orphan was inserted last, so it has the highest id and ends the list.
  const DbRow& lost = rows->back();
  EXPECT_EQ(RowInt(lost, "id"), orphan);
  EXPECT_EQ(RowText(lost, "visitor_name"), "");
  EXPECT_EQ(RowText(lost, "device_label"), "未知");
  // The number comes from the session's own visitor_id, which remains even though there is no
  // visitor row to supply a name.
  EXPECT_EQ(RowText(lost, "visitor_label"), T("handlers.leads.visitor_prefix") + "888888");
}

TEST_F(SessionRowsQueryTest, AFailedQueryIsAnError) {
  // The query reads messages for the count and the last text, so dropping their table makes it
  // fail whatever rows the filter would match. The caller must get an error and not an empty list,
  // which would look like an owner without sessions.
  db_->Exec("DROP TABLE qd_messages");
  EXPECT_FALSE(QueryUserSessionRows(db_->db(), "WHERE st.user_id = ?", {1}).ok());
}

}  // namespace
}  // namespace quendal
