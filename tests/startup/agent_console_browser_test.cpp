// The agent console end to end in headless Chromium (tests/browser/agent_console.mjs):
// the real program on the test database, a visitor on a shop page of another
// origin with the embed code, and the site owner logged in at /agent, talking
// live in English and in Chinese, across a drop of the console's socket. What
// the browser says it sent must be in the database, in order, from the right
// senders, with one agent-joined notice before the first answer.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/common/auth_session.h"
#include "infra/db/database.h"
#include "services/chat/chat_types.h"
#include "services/sites/site_keys.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::FreePort;
using testing::TempDir;

// Runs one owner with two shop sites, one per language, through a browser script and compares what
// the script reports with the stored messages. Each site's page value names its HTML file, sets
// the widget's locale and matches a run in the fixture, while its id, filled in once the site is
// stored, later finds its chat. Results are paired with sites by position, so the list of sites
// and the fixture's runs must keep the same order. Pages, rows and fixture are all ready before
// the server starts, and the database is checked after the script has ended.
struct ShopSite {
  std::string page;  // page name and console language: "en" or "zh-cn"
  int64_t id = 0;
};

// A reply as stored for the owner; the fixture passes the shortcut and the content of two of them
// to the script.
struct Canned {
  std::string title, content, shortcut;
};

TEST(AgentConsoleBrowser, OwnerAndVisitorChatLiveAcrossASocketDrop) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;

  // The owner, logged in through a token of the usual kind.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Result<std::string> token = GenerateToken();
  ASSERT_TRUE(token.ok());
  auto owner = testing::AddLoggedInUser(**db, "shop_owner", "owner@example.com", "trial", *token);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  // The owner answers under the same user id: the checks below expect it both as the chat's
  // agent_id and as the sender_id of each answer.
  ASSERT_TRUE(testing::AddAgentRow(**db, *owner, "shop_owner").ok());
  const std::vector<Canned> canned = {
      {"Shipping times", "Good news: every order ships within 24 hours.", "ship"},
      {"Returns", "You can return any item within 30 days, free of charge.", "returns"},
      {"发货时间", "您好，所有订单都会在 24 小时内发货。", "fh"},
  };
  for (std::size_t i = 0; i < canned.size(); ++i) {
    ASSERT_TRUE((*db)->InsertPrepared("INSERT INTO qd_canned_replies (user_id, title, content, shortcut, sort_order, "
                                      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                      {*owner, canned[i].title, canned[i].content, canned[i].shortcut,
                                       static_cast<int64_t>(i), now, now})
                    .ok());
  }

  TempDir tmp("quendal-agent-console");
  const uint16_t page_port = FreePort();
  testing::InstalledProgram program("quendal-agent-console-root", tdb->settings(), testing::kLanguageMenuOn);
  fs::create_directories(tmp.path() / "pages");
  std::vector<ShopSite> sites = {{"en", 0}, {"zh-cn", 0}};
  // Taken by reference because the new site's id is written back for the queries after the run.
  for (ShopSite& s : sites) {
    // One string goes both into the site's row and into the embed code, so the two cannot disagree
    // on language or colour.
    const std::string config = "{\"widget_locale\":\"" + s.page + "\",\"primary_color\":\"#0f766e\"}";
    auto site = testing::AddShopSite(**db, *owner, s.page == "en" ? "Linen Shop" : "亚麻小店", "", config);
    ASSERT_TRUE(site.ok()) << site.error().message;
    s.id = site->id;
    std::ofstream(tmp.path() / "pages" / (s.page + ".html"))
        << testing::ShopPageHtml(s.page == "en" ? "Sunny Linen Shop" : "阳光亚麻小店",
                                 BuildSiteEmbedCode(program.base(), site->key, config), site->secret);
  }

  // In nlohmann::json a braced list made up only of pairs that start with a string becomes an
  // object, any other an array; so "runs" is an array of two objects. The runs differ in accept,
  // via and phone, to cover both ways through the console.
  const nlohmann::json fixture = {
      {"base", program.base()},
      {"pageDir", (tmp.path() / "pages").string()},
      {"pagePort", page_port},
      {"login", {{"token", *token}, {"uid", *owner}, {"uname", "shop_owner"}}},
      {"runs",
       {{{"page", "en"}, {"lang", "en"}, {"accept", true}, {"via", "shortcut"}, {"phone", true},
         {"canned", {{"shortcut", canned[0].shortcut}, {"content", canned[0].content}}}},
        {{"page", "zh-cn"}, {"lang", "zh-cn"}, {"accept", false}, {"via", "picker"}, {"phone", false},
         {"canned", {{"shortcut", canned[2].shortcut}, {"content", canned[2].content}}}}}},
  };

  ASSERT_TRUE(program.StartServing()) << program.log();

  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/agent_console.mjs", fixture, tmp.path(), std::chrono::seconds(240));
  ASSERT_EQ(run.status, 0) << run.log << "\n--- server log ---\n" << program.log();
  std::cout << run.log;

  // With exceptions off, malformed JSON gives a discarded value, which fails is_object() below and
  // prints the raw text instead of throwing.
  const nlohmann::json result = nlohmann::json::parse(run.result, nullptr, false);
  ASSERT_TRUE(result.is_object() && result["runs"].size() == sites.size()) << run.result;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const ShopSite& s = sites[i];
    const nlohmann::json& said = result["runs"][i];
    SCOPED_TRACE(s.page);
    // One chat, taken by the owner.
    auto sessions = (*db)->GetAllPrepared("SELECT id, status, agent_id FROM qd_sessions WHERE site_id = ?", {s.id});
    ASSERT_TRUE(sessions.ok()) << sessions.error().message;
    // Exactly one chat per site: the dropped socket must not have led to a second one.
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(RowText((*sessions)[0], "status"), "1");
    EXPECT_EQ(RowText((*sessions)[0], "agent_id"), std::to_string(*owner));

    // Ordering by id gives the order of insertion, which the comparisons of whole lists below
    // depend on.
    auto rows = (*db)->GetAllPrepared(
        "SELECT sender_type, sender_id, content FROM qd_messages WHERE session_id = ? ORDER BY id",
        {RowInt((*sessions)[0], "id")});
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    std::vector<std::string> visitor, agent, notices;
    bool notice_before_answers = false;
    for (const DbRow& row : *rows) {
      const std::string sender = RowText(row, "sender_type");
      if (sender == "1") visitor.push_back(RowText(row, "content"));
      if (sender == "2") {
        EXPECT_EQ(RowText(row, "sender_id"), std::to_string(*owner));
        agent.push_back(RowText(row, "content"));
      }
      if (sender == "3") {
        notices.push_back(RowText(row, "content"));
        // True only if no answer has been read yet when the notice comes: senders 1, 3, 2 give
        // true, 1, 2, 3 give false. Without a notice it stays false. A later notice would
        // overwrite it, but the check for a single notice rules that out.
        notice_before_answers = agent.empty();
      }
    }
    // Comparing vectors checks number, text and order at once, so a message lost or sent twice
    // around the drop fails here.
    EXPECT_EQ(visitor, said["visitor"].get<std::vector<std::string>>());
    EXPECT_EQ(agent, said["agent"].get<std::vector<std::string>>());
    // The notice is stored as a message key, not as translated text, so both languages expect the
    // same value.
    EXPECT_EQ(notices, std::vector<std::string>{"handlers.chat.agent_joined"});
    EXPECT_TRUE(notice_before_answers);
  }
}

}  // namespace
}  // namespace quendal
