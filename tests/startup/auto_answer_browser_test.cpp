// Automatic answers in the embedded widget, end to end in headless Chromium
// (tests/browser/auto_answer.mjs): the real program on the test database,
// one shop page per site. One site answers from its FAQ; the others have AI
// answers switched on against fake OpenAI-compatible endpoints on loopback,
// one answering, one refusing the key with 401 and one slower than the
// server's 20-second limit. The last two post nothing and the chat goes on.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "services/sites/site_keys.h"
#include "support/browser_env.h"
#include "support/fake_openai.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpenAI;

TEST(AutoAnswerBrowser, FaqAndAiAnswersAppearInTheWidgetAndFailuresPostNothing) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;

  testing::TempDir tmp("quendal-auto-answer");
  const uint16_t page_port = testing::FreePort();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto owner = testing::AddLoggedInUser(**db, "faq_owner", "faq@example.com", "trial", "auto-answer-login");
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  ASSERT_TRUE((*db)->UpdatePrepared("UPDATE qd_users SET plan_expires_at = ? WHERE id = ?", {now + 86400, *owner}).ok());

  FakeOpenAI answering, refusing, slow;
  answering.SetAnswerText("Our AI assistant says hello.");
  refusing.SetMode(FakeOpenAI::Mode::kUnauthorized);
  slow.SetMode(FakeOpenAI::Mode::kDelay);
  slow.SetDelay(std::chrono::seconds(30));

  struct ShopSite {
    std::string page;
    const FakeOpenAI* ai;  // null: FAQ only
    int64_t id = 0;
  };
  std::vector<ShopSite> sites = {{"faq", nullptr}, {"ai", &answering}, {"ai401", &refusing}, {"aislow", &slow}};
  testing::InstalledProgram program("quendal-auto-answer-root", tdb->settings());
  fs::create_directories(tmp.path() / "pages");
  for (ShopSite& s : sites) {
    nlohmann::json config = {{"widget_locale", "en"}};
    if (s.ai != nullptr) {
      config.update({{"ai_enabled", true}, {"ai_api_key", "sk-fake-key"}, {"ai_base_url", s.ai->BaseURL()}});
    }
    auto site = testing::AddShopSite(**db, *owner, "Shop " + s.page, "", config.dump());
    ASSERT_TRUE(site.ok()) << site.error().message;
    s.id = site->id;
    std::ofstream(tmp.path() / "pages" / (s.page + ".html"))
        << "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Shop " << s.page
        << "</title></head><body style=\"font:16px system-ui;margin:40px\"><h1>Garden tools</h1>\n"
        << BuildSiteEmbedCode(program.base(), site->key, config.dump()) << "\n</body></html>\n";
  }
  auto faq = (*db)->InsertPrepared(
      "INSERT INTO qd_faq_items (site_id, question, keywords, answer, match_mode, enabled, sort_order)"
      " VALUES (?, 'opening hours', 'when are you open；hours', 'We are open from 9 to 18 every day.', '', 1, 0)",
      {sites[0].id});
  ASSERT_TRUE(faq.ok()) << faq.error().message;

  ASSERT_TRUE(program.StartServing()) << program.log();
  const fs::path browser_log = tmp.path() / "browser.log";
  const int status = testing::RunNode(
      "tests/browser/auto_answer.mjs",
      {(tmp.path() / "pages").string(), std::to_string(page_port),
       "faq:What are your opening HOURS please?:We are open from 9 to 18 every day.",
       "ai:Do you ship abroad?:Our AI assistant says hello.", "ai401:Do you ship abroad?:-",
       "aislow:Do you ship abroad?:-:slow"},
      browser_log, std::chrono::seconds(180));
  const std::string report = testing::Slurp(browser_log) + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(status, 0) << report;

  // What the sites' chats hold: one bot message where an answer came, none
  // where the endpoint failed; each endpoint was asked once per message.
  // (-1: the query failed.)
  auto count = [&](const std::string& sql, int64_t site) -> int64_t {
    auto v = (*db)->GetOnePrepared(sql, {site});
    return v.ok() && v->has_value() ? ValueInt(**v) : -1;
  };
  const std::string bots =
      "SELECT COUNT(*) FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id"
      " WHERE s.site_id = ? AND m.sender_type = 3";
  EXPECT_EQ(count(bots, sites[0].id), 1);
  EXPECT_EQ(count(bots, sites[1].id), 1);
  EXPECT_EQ(count(bots, sites[2].id), 0);
  EXPECT_EQ(count(bots, sites[3].id), 0);
  EXPECT_EQ(count("SELECT hit_count FROM qd_faq_items WHERE site_id = ?", sites[0].id), 1);
  EXPECT_EQ(answering.Requests().size(), 1u);
  EXPECT_EQ(refusing.Requests().size(), 3u);  // the question, its repeat and "still there?"
  EXPECT_TRUE(answering.Problems().empty());
}

}  // namespace
}  // namespace quendal
