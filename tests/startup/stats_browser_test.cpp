// The statistics page in headless Chromium (tests/browser/stats_page.mjs)
// against the real program on a test database seeded with a month of chats
// of two sites (and one deleted site): all sites and one site, 7 and 30
// days, both languages, desktop and phone, each view photographed; and the
// schedule of a site's daily report set in the site editor.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

using testing::TempDir;

constexpr int64_t kDay = 86400;

// One chat of `visitor` opened at `at`, `back` days before today, with a
// few messages.
Status AddChat(Database& db, int64_t site, int64_t visitor, int64_t at, int back, int i, int n, int64_t now) {
  static const char* kReferrers[] = {"https://www.google.com/", "", "https://news.example.org/launch-week",
                                     "https://www.bing.com/search?q=chat", ""};
  // Today's chats are still open (and recent, so the idle-session worker
  // leaves them); earlier ones are closed ten minutes or half a day later.
  const int status = back == 0 ? i % 3 : 2;
  const int64_t closed_at = status == 2 ? at + 600 + (i % 2) * (kDay / 2) : 0;
  auto session = db.InsertPrepared(
      "INSERT INTO qd_sessions (site_id, visitor_id, status, referrer, created_at, updated_at, closed_at,"
      " last_message_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {site, visitor, status, std::string(kReferrers[(n + i) % 5]), at, status == 2 ? at + 600 : now,
       closed_at, status == 2 ? at + 600 : now});
  if (!session.ok()) return session.error();
  for (int m = 0; m < 2 + (n % 5); ++m) {
    auto message = db.InsertPrepared(
        "INSERT INTO qd_messages (session_id, sender_type, content, created_at) VALUES (?, ?, 'hi', ?)",
        {*session, m % 3 == 2 ? 3 : 1 + m % 2, at + m * 30});
    if (!message.ok()) return message.error();
  }
  return Status::Ok();
}

// Sessions, messages and visitors of a site over the last `days` days: a
// few more each day towards today, some closed, from a few browsers, places
// and referrers.
Status SeedSite(Database& db, int64_t site, int days, int weight, int64_t now) {
  static const char* kBrowsers[] = {"Chrome", "Safari", "Firefox", "Edge", ""};
  static const char* kOs[] = {"Windows", "macOS", "iOS", "Android", "Linux"};
  static const char* kDevices[] = {"电脑", "手机", "平板", "电脑", "手机"};
  static const char* kPlaces[][3] = {
      {"中国", "浙江", "杭州"}, {"中国", "广东", "深圳"}, {"United States", "California", "San Jose"},
      {"Germany", "", ""},      {"", "", ""}};
  int n = 0;
  int64_t last_visitor = 0;
  for (int back = days - 1; back >= 0; --back) {
    const int per_day = weight + (days - back) % 4 + (back < 7 ? 2 : 0);
    for (int i = 0; i < per_day; ++i, ++n) {
      const int64_t at = now - back * kDay - (i * 977 % 30000);
      const int k = (n * 7 + i) % 5;
      // Every third chat is a returning visitor's.
      if (i % 3 == 2 && last_visitor > 0) {
        if (Status st = AddChat(db, site, last_visitor, at, back, i, n, now); !st) return st;
        continue;
      }
      auto visitor = db.InsertPrepared(
          "INSERT INTO qd_visitors (site_id, visitor_token, browser, os, device_type, ip_country, ip_region, ip_city,"
          " first_seen_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {site, "v" + std::to_string(site) + "-" + std::to_string(n), kBrowsers[k], kOs[k], kDevices[k],
           kPlaces[k][0], kPlaces[k][1], kPlaces[k][2], at, at});
      if (!visitor.ok()) return visitor.error();
      last_visitor = *visitor;
      if (Status st = AddChat(db, site, *visitor, at, back, i, n, now); !st) return st;
    }
  }
  return Status::Ok();
}

TEST(StatsBrowser, ChartsOfOneSiteAndAllSitesInBothLanguages) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Database& db = **opened;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  const std::string token = "stats-browser-login";
  auto owner = testing::AddLoggedInUser(db, "stats_owner", "stats@example.com", "", token);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  auto other = testing::AddLoggedInUser(db, "stats_other", "other@example.com", "", "stats-browser-other");
  ASSERT_TRUE(other.ok()) << other.error().message;
  auto newcomer = testing::AddLoggedInUser(db, "stats_new", "new@example.com", "", "stats-browser-new");
  ASSERT_TRUE(newcomer.ok()) << newcomer.error().message;
  auto shop = testing::AddShopSite(db, *owner, "Linen & Co. shop", "[]", "");
  auto blog = testing::AddShopSite(db, *owner, "Travel blog", "[]", "");
  auto gone = testing::AddShopSite(db, *owner, "Old shop", "[]", "");
  auto foreign = testing::AddShopSite(db, *other, "Not yours", "[]", "");
  ASSERT_TRUE(shop.ok() && blog.ok() && gone.ok() && foreign.ok());
  ASSERT_TRUE(db.UpdatePrepared("UPDATE qd_sites SET status = 0 WHERE id = ?", {gone->id}).ok());
  // A ready channel, so that the editor offers the test send.
  ASSERT_TRUE(db.UpdatePrepared("UPDATE qd_sites SET notify_config = ? WHERE id = ?",
                                {std::string(R"({"telegram":{"bot_token":"123:abc","chat_id":"42"}})"), shop->id})
                  .ok());
  ASSERT_TRUE(SeedSite(db, shop->id, 30, 3, now).ok());
  ASSERT_TRUE(SeedSite(db, blog->id, 30, 1, now).ok());
  ASSERT_TRUE(SeedSite(db, gone->id, 10, 1, now).ok());
  ASSERT_TRUE(SeedSite(db, foreign->id, 5, 2, now).ok());

  TempDir tmp("quendal-stats-browser");
  testing::InstalledProgram program("quendal-stats-browser-root", tdb->settings(), testing::kLanguageMenuOn);
  const nlohmann::json fixture = {
      {"base", program.base()},
      {"login", {{"token", token}, {"uid", *owner}, {"uname", "stats_owner"}}},
      {"shop", shop->id},
      {"blog", blog->id},
      {"foreign", foreign->id},
      {"newcomer", {{"token", "stats-browser-new"}, {"uid", *newcomer}, {"uname", "stats_new"}}},
  };
  ASSERT_TRUE(program.StartServing()) << program.log();
  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/stats_page.mjs", fixture, tmp.path(), std::chrono::seconds(240));
  const std::string report = run.log + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(run.status, 0) << report;
  std::cout << run.log;

  // The schedule set in the editor reached the site.
  auto row = db.GetRowPrepared(
      "SELECT report_daily_enabled, report_daily_hour, report_daily_minute FROM qd_sites WHERE id = ?", {shop->id});
  ASSERT_TRUE(row.ok() && row->has_value()) << report;
  EXPECT_EQ(RowInt(**row, "report_daily_enabled"), 1) << report;
  EXPECT_EQ(RowInt(**row, "report_daily_hour"), 8);
  EXPECT_EQ(RowInt(**row, "report_daily_minute"), 45);
  (void)db.Close();
}

}  // namespace
}  // namespace quendal
