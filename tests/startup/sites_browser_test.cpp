// A new owner's way from registration to a first chat in headless Chromium
// (tests/browser/sites_e2e.mjs): the real program on a fresh test database.
// The script registers, adds a site in the editor, copies the embed code,
// rotates the secret, chats from the preview page and finds the chat on the
// dashboard and in the agent console. Here: what that left in the database.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "services/chat/chat_types.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::TempDir;

TEST(SitesBrowser, NewOwnerAddsASiteEmbedsItAndSeesTheFirstChat) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;

  TempDir tmp("quendal-sites-e2e");
  testing::InstalledProgram program("quendal-sites-e2e-root", tdb->settings(), testing::kLanguageMenuOn);
  const nlohmann::json fixture = {{"base", program.base()}, {"username", "sunny_owner"}};
  ASSERT_TRUE(program.StartServing()) << program.log();

  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/sites_e2e.mjs", fixture, tmp.path(), std::chrono::seconds(240));
  const std::string report = run.log + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(run.status, 0) << report;
  std::cout << run.log;

  const nlohmann::json result = nlohmann::json::parse(run.result, nullptr, false);
  ASSERT_TRUE(result.is_object()) << report;
  const nlohmann::json& want = result.at("site");

  auto user = (*db)->GetRowPrepared("SELECT id FROM qd_users WHERE username = ?", {std::string("sunny_owner")});
  ASSERT_TRUE(user.ok()) << user.error().message;
  ASSERT_TRUE(user->has_value()) << report;
  const std::string owner = RowText(**user, "id");

  // One site: the refused save with the 51-character title created nothing,
  // and the saved one holds what was typed into the editor.
  auto sites = (*db)->GetAllPrepared(
      "SELECT id, site_key, site_secret, name, allowed_domains, widget_config, status FROM qd_sites WHERE user_id = ?",
      {owner});
  ASSERT_TRUE(sites.ok()) << sites.error().message;
  ASSERT_EQ(sites->size(), 1u) << report;
  const DbRow& site = sites->front();
  EXPECT_EQ(RowText(site, "name"), want.at("name").get<std::string>());
  EXPECT_EQ(RowText(site, "status"), "1");
  EXPECT_EQ(RowText(site, "site_key"), result.at("site_key").get<std::string>());
  EXPECT_EQ(RowText(site, "site_secret"), result.at("site_secret").get<std::string>());
  const std::string domains = want.at("domains").get<std::string>();
  EXPECT_EQ(nlohmann::json::parse(RowText(site, "allowed_domains")),
            nlohmann::json::array({domains.substr(0, domains.find('\n')), domains.substr(domains.find('\n') + 1)}));

  const nlohmann::json config = nlohmann::json::parse(RowText(site, "widget_config"), nullptr, false);
  ASSERT_TRUE(config.is_object()) << RowText(site, "widget_config");
  EXPECT_EQ(config.value("primary_color", ""), want.at("color").get<std::string>());
  EXPECT_EQ(config.value("position", ""), "left");
  EXPECT_EQ(config.value("position_left", ""), "20px");
  EXPECT_EQ(config.value("position_bottom", ""), want.at("bottom").get<std::string>() + "px");
  EXPECT_EQ(config.value("position_panel_bottom", "?"), "");
  EXPECT_EQ(config.value("widget_title", ""), want.at("title").get<std::string>());
  EXPECT_EQ(config.value("welcome_message", ""), want.at("welcome").get<std::string>());
  EXPECT_EQ(config.value("send_button_type", ""), "text");
  EXPECT_EQ(config.value("send_button_value", ""), want.at("send").get<std::string>());
  EXPECT_EQ(config.value("launcher_button_type", ""), "text");
  EXPECT_EQ(config.value("launcher_button_value", ""), want.at("launcher").get<std::string>());
  EXPECT_EQ(config.value("widget_locale", ""), "en");
  EXPECT_EQ(config.value("identity_verify", ""), "off");

  // The visitor's chat from the preview page: waiting, with the text sent.
  auto sessions = (*db)->GetAllPrepared("SELECT id, status FROM qd_sessions WHERE site_id = ?", {RowText(site, "id")});
  ASSERT_TRUE(sessions.ok()) << sessions.error().message;
  ASSERT_EQ(sessions->size(), 1u) << report;
  EXPECT_EQ(RowText(sessions->front(), "status"), "0");
  auto messages = (*db)->GetAllPrepared(
      "SELECT content FROM qd_messages WHERE session_id = ? AND sender_type = 1 ORDER BY id",
      {RowText(sessions->front(), "id")});
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  std::vector<std::string> texts;
  for (const DbRow& m : *messages) texts.push_back(RowText(m, "content"));
  EXPECT_EQ(texts, std::vector<std::string>{result.at("visitor_text").get<std::string>()});
}

}  // namespace
}  // namespace quendal
