// The chat widget end to end in headless Chromium (tests/browser/widget_e2e.mjs):
// the real program on the test database, a shop page of another origin with
// the embed code, for a site in English and one in Chinese. The script talks
// as the visitor in the page and as the site's owner on the agent socket:
// a chat over the widget's live socket, and one with that socket refused,
// in which the widget polls and, once the socket is let through, catches
// up and stops polling. Here: what those chats left in the database.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using testing::Slurp;
using testing::TempDir;

struct ShopSite {
  std::string page;           // page name, "en" or "zh-cn"
  std::string locale;         // widget_locale
  std::string allowed;        // allowed_domains
  int64_t id = 0;
};

TEST(WidgetBrowser, VisitorAndAgentTalkThroughTheEmbeddedWidget) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;

  TempDir tmp("quendal-widget-e2e");
  const uint16_t page_port = FreePort();
  const std::string page_host = "127.0.0.1:" + std::to_string(page_port);
  // The owner, logged in; the script uses the login as the agent socket's cookies.
  const std::string login = "e2e-agent-login-token";
  auto owner = testing::AddLoggedInUser(**db, "shop_owner", "owner@example.com", "trial", login);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  const std::string cookie = testing::LoginCookie(login, *owner, "shop_owner");

  // The English site admits the shop's host by name; the Chinese one admits
  // every host.
  std::vector<ShopSite> sites = {{"en", "en", "[\"" + page_host + "\"]", 0}, {"zh-cn", "zh-cn", "", 0}};
  testing::InstalledProgram program("quendal-widget-e2e-root", tdb->settings());
  fs::create_directories(tmp.path() / "pages");
  for (ShopSite& s : sites) {
    const std::string config = "{\"widget_locale\":\"" + s.locale + "\",\"primary_color\":\"#0f766e\"}";
    auto site = testing::AddShopSite(**db, *owner, "Shop " + s.page, s.allowed, config);
    ASSERT_TRUE(site.ok()) << site.error().message;
    s.id = site->id;
    const std::string title = s.page == "en" ? "Sunny Linen Shop" : "阳光亚麻小店";
    std::ofstream(tmp.path() / "pages" / (s.page + ".html"))
        << testing::ShopPageHtml(title, BuildSiteEmbedCode(program.base(), site->key, config), site->secret);
  }

  ASSERT_TRUE(program.StartServing()) << program.log();

  const fs::path results = tmp.path() / "results";
  fs::create_directories(results);
  std::vector<std::string> args = {program.base(), (tmp.path() / "pages").string(), std::to_string(page_port), cookie,
                                   results.string()};
  for (const ShopSite& s : sites) args.push_back(s.page);
  const fs::path browser_log = tmp.path() / "browser.log";
  const int status = testing::RunNode("tests/browser/widget_e2e.mjs", args, browser_log, std::chrono::seconds(240));
  const std::string report = Slurp(browser_log) + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(status, 0) << report;
  RecordProperty("browser_log", Slurp(browser_log));

  // Every chat: a session of its site, taken by the owner, of a visitor the
  // page's setUser identified (it ran before the widget had loaded).
  // The live chats were ended by the visitor, which empties them; the one
  // without the socket holds the visitor's text and the three answers.
  struct Chat {
    std::string scenario;
    const ShopSite* site;
  };
  const std::vector<Chat> chats = {{"live-en", &sites[0]}, {"live-zh-cn", &sites[1]}, {"fallback-en", &sites[0]}};
  for (const Chat& chat : chats) {
    SCOPED_TRACE(chat.scenario);
    const std::string text = Slurp(results / (chat.scenario + ".json"));
    ASSERT_FALSE(text.empty()) << report;
    const nlohmann::json result = nlohmann::json::parse(text);
    const int64_t session_id = result.at("session_id").get<int64_t>();
    const bool ended = result.at("ended").get<bool>();

    auto row = (*db)->GetRowPrepared(
        "SELECT s.site_id, s.visitor_id, s.status, s.agent_id, v.name, v.external_user_id, v.identity_verified "
        "FROM qd_sessions s JOIN qd_visitors v ON v.id = s.visitor_id WHERE s.id = ?",
        {session_id});
    ASSERT_TRUE(row.ok()) << row.error().message;
    ASSERT_TRUE(row->has_value()) << report;
    const DbRow& r = **row;
    EXPECT_EQ(RowText(r, "site_id"), std::to_string(chat.site->id));
    EXPECT_EQ(RowText(r, "status"), ended ? "2" : "1");
    EXPECT_EQ(RowText(r, "agent_id"), std::to_string(*owner));
    EXPECT_EQ(RowText(r, "name"), "Ada Lovelace");
    EXPECT_EQ(RowText(r, "external_user_id"), "12345");
    EXPECT_EQ(RowText(r, "identity_verified"), "1");

    auto messages = (*db)->GetAllPrepared(
        "SELECT sender_type, sender_id, content FROM qd_messages WHERE session_id = ? AND sender_type IN (1, 2) "
        "ORDER BY id",
        {session_id});
    ASSERT_TRUE(messages.ok()) << messages.error().message;
    std::vector<std::string> got, want;
    for (const DbRow& m : *messages) {
      got.push_back(RowText(m, "sender_type") + ":" + RowText(m, "sender_id") + ":" + RowText(m, "content"));
    }
    if (!ended) {
      want.push_back("1:" + RowText(r, "visitor_id") + ":" + result.at("visitor_text").get<std::string>());
      for (const auto& reply : result.at("replies")) {
        want.push_back("2:" + std::to_string(*owner) + ":" + reply.get<std::string>());
      }
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quendal
