// The chat widget end to end in headless Chromium (tests/browser/widget_e2e.mjs):
// the real program on the test database, a shop page of another origin with
// the embed code, a visitor's message into the database and an agent's
// answer back into the open widget, for a site in English and one in Chinese.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/database.h"
#include "infra/migrations.h"
#include "services/site_keys.h"
#include "services/visitor_identity.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Child = testing::ChildProcess;
using testing::FreePort;
using testing::Slurp;
using testing::TempDir;

std::string Text(const DbValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  return "";
}

// The program in a temporary project root with the repository's templates,
// language packs and static files (the tests run from the repository root).
class ServedProgram : public testing::ServedProgram {
 public:
  explicit ServedProgram(const DbSettings& db)
      : testing::ServedProgram("quendal-widget-e2e-root", {"language", "template", "static"}) {
    WriteLock();
    WriteConfig(testing::ConfigJson(port(), testing::DatabaseJson(db)));
  }

  // Starts the program and waits until it answers; false when it ends first.
  bool Start() { return StartServing(); }
};

// A shop page: some content of its own, the embed code, and the signed-in
// customer's identity (signed as the shop's server would) right after it,
// given before the widget has loaded.
std::string ShopPage(const std::string& title, const std::string& embed, const std::string& user_hash) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title>\n<style>body{margin:0;font:16px/1.5 system-ui,sans-serif;color:#1f2937;background:#faf7f2}"
         "header{background:#3f3d56;color:#fff;padding:18px 40px;font-size:22px;font-weight:600}"
         "main{padding:32px 40px;display:grid;grid-template-columns:repeat(3,220px);gap:24px}"
         ".card{background:#fff;border-radius:12px;padding:16px;box-shadow:0 1px 3px rgba(0,0,0,.1)}"
         ".img{height:120px;border-radius:8px;background:linear-gradient(135deg,#f6d365,#fda085)}"
         "</style></head><body>\n<header>" +
         title +
         "</header>\n<main><div class=\"card\"><div class=\"img\"></div><p>Linen shirt &middot; 39 &euro;</p></div>"
         "<div class=\"card\"><div class=\"img\"></div><p>Straw hat &middot; 24 &euro;</p></div>"
         "<div class=\"card\"><div class=\"img\"></div><p>Canvas bag &middot; 19 &euro;</p></div></main>\n" +
         embed +
         "\n<script>\nQuendal.setUser({\n  userId: \"12345\",\n  name: \"Ada Lovelace\",\n  userHash: \"" + user_hash +
         "\"\n});\n</script>\n"
         "</body></html>\n";
}

struct ShopSite {
  std::string page;           // page name, "en" or "zh-cn"
  std::string locale;         // widget_locale
  std::string allowed;        // allowed_domains
  int64_t id = 0;
  std::string key, secret;
};

TEST(WidgetBrowser, VisitorAndAgentTalkThroughTheEmbeddedWidget) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  {
    SetDB(*db);
    const Status st = ExecSchemaSQL(Slurp("install/database.sql"));
    SetDB(nullptr);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  TempDir tmp("quendal-widget-e2e");
  const uint16_t page_port = FreePort();
  const std::string page_host = "127.0.0.1:" + std::to_string(page_port);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto owner = (*db)->InsertPrepared(
      "INSERT INTO qd_users (username, email, password, role, status, plan_id, created_at, updated_at) "
      "VALUES ('shop_owner', 'owner@example.com', '', 2, 1, 'trial', ?, ?)",
      {now, now});
  ASSERT_TRUE(owner.ok()) << owner.error().message;

  // The English site admits the shop's host by name; the Chinese one admits
  // every host.
  std::vector<ShopSite> sites = {{"en", "en", "[\"" + page_host + "\"]", 0, "", ""}, {"zh-cn", "zh-cn", "", 0, "", ""}};
  ServedProgram program(tdb->settings());
  fs::create_directories(tmp.path() / "pages");
  fs::create_directories(tmp.path() / "handshake");
  for (ShopSite& s : sites) {
    s.key = GenerateSiteKey();
    s.secret = GenerateSiteSecret();
    const std::string config = "{\"widget_locale\":\"" + s.locale + "\",\"primary_color\":\"#0f766e\"}";
    auto id = (*db)->InsertPrepared(
        "INSERT INTO qd_sites (user_id, site_key, site_secret, name, allowed_domains, widget_config, notify_config, "
        "status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '{}', 1, ?, ?)",
        {*owner, s.key, s.secret, "Shop " + s.page, s.allowed, config, now, now});
    ASSERT_TRUE(id.ok()) << id.error().message;
    s.id = *id;
    const std::string title = s.page == "en" ? "Sunny Linen Shop" : "阳光亚麻小店";
    std::ofstream(tmp.path() / "pages" / (s.page + ".html"))
        << ShopPage(title, BuildSiteEmbedCode(program.base(), s.key, config),
                    SignUserIdentity(s.secret, "12345", "Ada Lovelace"));
  }

  ASSERT_TRUE(program.Start()) << program.log();

  std::vector<std::string> argv = {"node",
                                   "tests/browser/widget_e2e.mjs",
                                   program.base(),
                                   (tmp.path() / "pages").string(),
                                   std::to_string(page_port),
                                   (tmp.path() / "handshake").string()};
  for (const ShopSite& s : sites) argv.push_back(s.page);
  const fs::path browser_log = tmp.path() / "browser.log";
  Child browser(argv, browser_log);
  auto report = [&] { return Slurp(browser_log) + "\n--- server log ---\n" + program.log(); };

  for (const ShopSite& s : sites) {
    SCOPED_TRACE(s.page);
    const fs::path sent = tmp.path() / "handshake" / (s.page + ".sent");
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (!fs::exists(sent) && browser.Running() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(sent)) << report();
    const std::string text = Slurp(sent);

    // The visitor's message, in the visitor's session of this site.
    auto row = (*db)->GetRowPrepared(
        "SELECT m.session_id, m.content, v.name, v.external_user_id, v.identity_verified FROM qd_messages m "
        "JOIN qd_sessions s ON s.id = m.session_id JOIN qd_visitors v ON v.id = s.visitor_id "
        "WHERE s.site_id = ? AND m.sender_type = 1 ORDER BY m.id DESC LIMIT 1",
        {s.id});
    ASSERT_TRUE(row.ok()) << row.error().message;
    ASSERT_TRUE(row->has_value()) << report();
    EXPECT_EQ(Text((**row).at("content")), text);
    // The page's setUser ran before the widget had loaded and still counted.
    EXPECT_EQ(Text((**row).at("name")), "Ada Lovelace");
    EXPECT_EQ(Text((**row).at("external_user_id")), "12345");
    EXPECT_EQ(Text((**row).at("identity_verified")), "1");

    const std::string reply = s.page == "en" ? "Thanks for asking! The linen shirt ships tomorrow."
                                             : "您好！亚麻衬衫明天发货。";
    auto inserted = (*db)->InsertPrepared(
        "INSERT INTO qd_messages (session_id, sender_type, sender_id, msg_type, content, created_at) "
        "VALUES (?, 2, 0, 'text', ?, ?)",
        {std::stoll(Text((**row).at("session_id"))), reply, static_cast<int64_t>(std::time(nullptr))});
    ASSERT_TRUE(inserted.ok()) << inserted.error().message;
    const fs::path reply_file = tmp.path() / "handshake" / (s.page + ".reply");
    std::ofstream(reply_file.string() + ".tmp") << reply;
    fs::rename(reply_file.string() + ".tmp", reply_file);
  }

  ASSERT_TRUE(browser.Wait(std::chrono::seconds(90))) << "browser script did not end\n" << report();
  EXPECT_EQ(browser.exit_code(), 0) << report();
}

}  // namespace
}  // namespace quendal
