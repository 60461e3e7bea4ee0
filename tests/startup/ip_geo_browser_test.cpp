// Visitors' places end to end in headless Chromium (tests/browser/ip_geo.mjs):
// the real program with xdb files made by the test's writer under
// data/ip2region, behind a trusted proxy (the loopback address) that names
// each visitor's address in X-Forwarded-For. A visitor from an IPv4 and one
// from an IPv6 address chat on two sites; the agent console, in English and
// in Chinese, shows each visitor's place in the visitor panel, and the
// visitor rows hold the place.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/common/auth_session.h"
#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "services/sites/site_keys.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"
#include "support/xdb_writer.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::FreePort;
using testing::TempDir;

// Checks visitor places from address to screen and to the database row. The test prepares what the
// server needs before it starts: a config that trusts the loopback proxy, two small xdb files, and
// one shop site with its own page per visitor. A JSON fixture then hands addresses and expected
// labels to the browser script, and after it succeeds the visitor rows are read back by site id.
// The startup test at the end runs the same kind of installation with no xdb files and reads the
// warnings from the log.
constexpr const char* kShenzhen = "中国|广东省|深圳市|电信|CN";

// One visitor's run: page is the widget locale and also the name of the HTML file, while place and
// location are the texts handed to the script as expectations. site_id stays 0 until the site row
// has been inserted; the final query depends on it.
struct PlaceRun {
  std::string page, site, lang, ip, place, location;
  int64_t site_id = 0;
};

TEST(IPGeoBrowser, TheConsoleShowsWhereAVisitorIsInBothLanguages) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;

  Result<std::string> token = GenerateToken();
  ASSERT_TRUE(token.ok());
  auto owner = testing::AddLoggedInUser(**db, "geo_owner", "geo@example.com", "trial", *token);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  ASSERT_TRUE(testing::AddAgentRow(**db, *owner, "geo_owner").ok());

  // The port is picked before the program object exists because the config text has to contain it;
  // both must carry the same number.
  const uint16_t port = FreePort();
  // The JSON is joined by hand, so kLanguageMenuOn goes in just before the last brace and has to
  // bring its own leading comma. The database settings are inserted as a complete JSON value.
  const std::string config = "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                             ",\"trusted_proxies\":[\"127.0.0.1\"]},\"database\":" +
                             testing::DatabaseJson(tdb->settings()) +
                             ",\"app\":{\"site_url_secret\":\"s3cret\"}" + testing::kLanguageMenuOn + "}";
  testing::InstalledProgram program("quendal-ip-geo-root", port, config);
  fs::create_directories(program.root() / "data/ip2region");
  testing::WriteBytes((program.root() / "data/ip2region/ip2region_v4.xdb").string(),
                      testing::BuildXdb({.ranges = {{"1.0.0.0", "1.0.0.255", "美国|0|0|0|US"},
                                                    {"1.0.1.0", "1.0.1.255", kShenzhen}}}));
  // 2400:3200::42 falls inside this single range. A field of "0" means no value: the region is
  // expected as an empty string in the row and is left out of the label, giving "China ·
  // Hangzhou".
  testing::WriteBytes((program.root() / "data/ip2region/ip2region_v6.xdb").string(),
                      testing::BuildXdb({.ip_version = 6,
                                         .ranges = {{"2400:3200::", "2400:3200::ffff", "中国|0|杭州市|0|CN"}}}));

  // The panel's labels are in the installation's default language (English
  // in this build), whatever the console's language.
  std::vector<PlaceRun> runs = {{"en", "Tea House", "en", "1.0.1.77", "China · Guangdong · Shenzhen", "Location"},
                                {"zh-cn", "茶馆", "zh-cn", "2400:3200::42", "China · Hangzhou", "位置"}};
  TempDir tmp("quendal-ip-geo");
  fs::create_directories(tmp.path() / "pages");
  // The loop takes each run by reference because it writes the new site's id back into it.
  for (PlaceRun& r : runs) {
    const std::string widget = "{\"widget_locale\":\"" + r.page + "\"}";
    auto site = testing::AddShopSite(**db, *owner, r.site, "", widget);
    ASSERT_TRUE(site.ok()) << site.error().message;
    r.site_id = site->id;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // page is complete on disk before the browser starts.
    std::ofstream(tmp.path() / "pages" / (r.page + ".html"))
        << testing::ShopPageHtml(r.site,
                                 BuildSiteEmbedCode(program.base(), site->key, widget), site->secret);
  }

  nlohmann::json fixture_runs = nlohmann::json::array();
  for (const PlaceRun& r : runs) {
    fixture_runs.push_back(
        {{"page", r.page}, {"site", r.site}, {"lang", r.lang}, {"ip", r.ip}, {"place", r.place}, {"location", r.location}});
  }
  const uint16_t page_port = FreePort();
  const nlohmann::json fixture = {{"base", program.base()},
                                  {"pageDir", (tmp.path() / "pages").string()},
                                  {"pagePort", page_port},
                                  {"login", {{"token", *token}, {"uid", *owner}, {"uname", "geo_owner"}}},
                                  {"runs", fixture_runs}};
  // The server starts after the xdb files, the sites and the pages are in place. program.base()
  // was already used above, as the embed code needs the address and not a running server.
  ASSERT_TRUE(program.StartServing()) << program.log();

  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/ip_geo.mjs", fixture, tmp.path(), std::chrono::seconds(180));
  // A failed script ends the test here, since the row checks below rely on both visitors having
  // chatted.
  ASSERT_EQ(run.status, 0) << run.log << "\n--- server log ---\n" << program.log();
  std::cout << run.log;

  struct Stored {
    std::string ip, country, region, city, code;
  };
  // Entries are matched to runs by index, so both lists must keep the same order. The rows hold
  // the database's own Chinese names, such as 深圳市, although the script is given "Shenzhen" as the
  // label to expect.
  const std::vector<Stored> stored = {{"1.0.1.77", "中国", "广东省", "深圳市", "CN"},
                                      {"2400:3200::42", "中国", "", "杭州市", "CN"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto rows = (*db)->GetAllPrepared(
        "SELECT ip_last, ip_country, ip_region, ip_city, ip_country_code FROM qd_visitors WHERE site_id = ?",
        {runs[i].site_id});
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // Exactly one row per site shows that the visit made one visitor, and it guards the access to
    // the first element below.
    ASSERT_EQ(rows->size(), 1u) << runs[i].page;
    const DbRow& row = (*rows)[0];
    EXPECT_EQ(RowText(row, "ip_last"), stored[i].ip);
    EXPECT_EQ(RowText(row, "ip_country"), stored[i].country);
    EXPECT_EQ(RowText(row, "ip_region"), stored[i].region);
    EXPECT_EQ(RowText(row, "ip_city"), stored[i].city);
    EXPECT_EQ(RowText(row, "ip_country_code"), stored[i].code);
  }
}

// Without database files the server starts, says so, and places stay empty.
TEST(IPGeoStartup, WithoutFilesTheServerStartsAndWarns) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;
  testing::InstalledProgram program("quendal-ip-geo-none", tdb->settings());
  ASSERT_TRUE(program.StartServing()) << program.log();
  const std::string log = program.log();
  // The path is built from this program's root, so the match also proves that the server looked
  // inside its own installation.
  EXPECT_NE(log.find("warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: " +
                     (program.root() / "data/ip2region/ip2region_v4.xdb").string()),
            std::string::npos)
      << log;
  // This second message covers both address families together and is expected in addition to the
  // v4 one.
  EXPECT_NE(log.find("warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ 后重启）"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quendal
