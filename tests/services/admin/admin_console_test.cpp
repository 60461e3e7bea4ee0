// The administrator's overview against a real database: the dashboard's
// rolling day and joins, the lists' named columns (no secret or site
// settings), the session filter, and the user update's refusals.
#include "services/admin/admin_console.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "services/chat_test_env.h"
#include "support/failing_database.h"

namespace quendal {
namespace {

using nlohmann::json;

// These tests write rows straight into the test schema, call the admin functions with a fixed
// clock, and check either the JSON they return or the rows they leave behind. Each test builds its
// own users, sites and sessions, then works out the expected counts and order from the times it
// chose. Rows that should be left out, such as inactive sites or sites whose owner does not exist,
// sit next to rows that should appear, so a missing filter or a wrong join changes a number. The
// last test also passes in a database that fails, to show how writes and reads differ when storage
// is down.
constexpr int64_t kNow = 1750000000;

std::vector<int64_t> Ids(const json& rows) {
  std::vector<int64_t> ids;
  for (const json& r : rows) ids.push_back(r["id"].get<int64_t>());
  return ids;
}

std::set<std::string> Keys(const json& row) {
  std::set<std::string> keys;
  for (const auto& item : row.items()) keys.insert(item.key());
  return keys;
}

class AdminConsoleTest : public testing::ChatDbTest {
 protected:
  // The two times are separate because different parts of the dashboard use them: created decides
  // whether a session falls in the last day, updated decides its place in the queue. The returned
  // id is what the list checks compare.
  int64_t AddSessionAt(int64_t site, int64_t visitor, int status, int64_t created, int64_t updated) {
    return Insert("INSERT INTO qd_sessions (site_id, visitor_id, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                  {site, visitor, status, created, updated});
  }
};

TEST_F(AdminConsoleTest, DashboardCountsTheLastDayAndListsQueuedSessionsWithTheirOwners) {
  const int64_t owner = AddUser("owner");
  Insert("INSERT INTO qd_users (username, password, status) VALUES ('off', 'x', 0)", {});
  const int64_t site = AddSite(owner, "k1");
  AddSite(owner, "k2", "[]", "", 0);  // deleted
  // No user 999 is ever inserted, so a join from this site to its owner finds nothing. The site
  // still counts as active, which makes SiteCount 2: k1 and k3, without the deleted k2.
  const int64_t orphan_site = Insert("INSERT INTO qd_sites (user_id, site_key, name) VALUES (999, 'k3', 'gone')", {});
  const int64_t v = AddVisitor(site, "v1");
  const int64_t ov = AddVisitor(orphan_site, "v2");

  // The window is 86400 seconds back from kNow. This session is 82800 seconds old and falls
  // inside, the next is 90000 and falls outside. Both have updated_at 1, so a window taken over
  // updated_at would count neither.
  AddSessionAt(site, v, 2, kNow - 23 * 3600, 1);       // counts today
  AddSessionAt(site, v, 2, kNow - 25 * 3600, 1);       // does not
  // The session with the later updated_at is inserted first, so the expected order {older, later}
  // can only come from updated_at ascending (100, then 300) and not from the ids. A created_at of
  // 1 keeps both out of the daily count.
  const int64_t later = AddSessionAt(site, v, 0, 1, 300);
  const int64_t older = AddSessionAt(site, v, 0, 1, 100);
  AddSessionAt(orphan_site, ov, 0, 1, 50);             // counted, not listed

  const json d = LoadAdminDashboard(db(), kNow);
  EXPECT_EQ(d["UserCount"], 1);
  EXPECT_EQ(d["SiteCount"], 2) << "active rows, the orphan's included";
  EXPECT_EQ(d["SessionToday"], 1);
  // The count does not need the owner, the list does: three sessions wait with status 0, but the
  // one on the orphan site has no username to show and drops out of the list.
  EXPECT_EQ(d["QueuedCount"], 3);
  EXPECT_EQ(Ids(d["QueuedSessions"]), (std::vector<int64_t>{older, later}));
  EXPECT_EQ(d["QueuedSessions"][0]["username"], "owner");
  EXPECT_EQ(d["QueuedSessions"][0]["site_name"], "Site k1");
}

TEST_F(AdminConsoleTest, ListsHandOnOnlyTheirNamedColumns) {
  const int64_t owner = AddUser("owner");
  db_->Exec("UPDATE qd_users SET login_token = 'digest', email = 'o@example.com' WHERE id = " + std::to_string(owner));
  // Each secret goes in as a distinctive value, so the text search further down finds it wherever
  // it might come out. The Telegram settings are filled in because the channel name has to be
  // derived from them without passing the token or chat id on.
  const int64_t site = Insert(
      "INSERT INTO qd_sites (user_id, site_key, site_secret, name, widget_config, notify_config) VALUES"
      " (?, 'key', 'the-secret', 'S', '{\"ai_api_key\":\"sk-1\"}',"
      " '{\"telegram\":{\"bot_token\":\"123:abc\",\"chat_id\":\"-100777\"}}')",
      {owner});
  AddSite(owner, "k2", "[]", "", 0);
  Insert("INSERT INTO qd_sites (user_id, site_key, name) VALUES (999, 'k3', 'ownerless')", {});

  const int64_t roaming = AddUser("roaming");
  // The spaces around the address show that it is trimmed before the place lookup. This user was
  // added last and comes first in the list, which is why users[0] is the one with a place.
  db_->Exec("UPDATE qd_users SET last_ip = ' 203.0.113.7 ' WHERE id = " + std::to_string(roaming));
  json users = ListAdminUsers(db());
  ASSERT_EQ(users.size(), 2u);
  EXPECT_NE(users[0].value("last_ip_geo", "").find("Hangzhou"), std::string::npos) << users[0].dump();
  // calls_.places holds the addresses that were looked up. A single entry also shows that the
  // owner, who has no address, caused no lookup.
  EXPECT_EQ(calls_.places, std::vector<std::string>{"203.0.113.7"}) << "looked up trimmed, once";
  EXPECT_FALSE(users[1].contains("last_ip_geo")) << "no address, no place";
  // With the roaming user dropped, index 0 is the owner. That user has two site rows, one of them
  // with status 0, so the expected count is 1.
  users.erase(0);
  EXPECT_EQ(users[0]["site_count"], 1) << "only active sites";
  const std::set<std::string> user_keys = Keys(users[0]);
  EXPECT_EQ(user_keys.count("password") + user_keys.count("login_token") + user_keys.count("token_expire_at"), 0u);

  const json sites = ListAdminSites(db());
  ASSERT_EQ(sites.size(), 2u) << "a site without its owner row is not listed";
  // Sites come newest first, so the first one inserted is at index 1. Index 0 is k2, which shows
  // that this list keeps a site of status 0 although the dashboard does not count it.
  EXPECT_EQ(sites[1]["id"], site);
  EXPECT_EQ(sites[1]["notify_channels"], json::array({"Telegram"})) << "named, never shown";
  EXPECT_EQ(sites[0]["notify_channels"], json::array());
  const std::string dumped = sites.dump();
  // The search runs over the whole serialised list, so it catches a secret value under any key as
  // well as the names of the raw columns.
  for (const char* secret : {"the-secret", "sk-1", "123:abc", "-100777", "widget_config", "notify_config",
                             "site_secret"}) {
    EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AdminConsoleTest, SessionFilterTakesOnlyTheThreeStatuses) {
  // The result -1 stands for no filter. Anything but exactly one of the three digits falls back to
  // it, including " 1", because the text is not trimmed before it is compared.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0}, {"1", 1}, {"2", 2}, {"3", -1}, {"-1", -1}, {"x", -1}, {"", -1}, {" 1", -1}};
  for (const auto& [raw, want] : cases) EXPECT_EQ(ParseSessionStatusFilter(raw), want) << "'" << raw << "'";

  const int64_t site = AddSite(AddUser("owner"), "k1");
  const int64_t v = AddVisitor(site, "v1");
  const int64_t queued = AddSessionAt(site, v, 0, 1, 10);
  const int64_t closed = AddSessionAt(site, v, 2, 1, 20);
  EXPECT_EQ(Ids(ListAdminSessions(db(), 0)), std::vector<int64_t>{queued});
  // With -1 both statuses are listed, the more recently updated session first (20 before 10).
  EXPECT_EQ(Ids(ListAdminSessions(db(), -1)), (std::vector<int64_t>{closed, queued}));
}

TEST_F(AdminConsoleTest, UserUpdateStoresClampedValuesAndRefusesWhatWouldBeWrong) {
  const int64_t admin = AddUser("admin");
  const int64_t user = AddUser("user");

  // Out-of-range values are corrected and stored, not refused: a quota of -3 becomes 0 and a
  // status of 7 becomes 1. The time passed in ends up in updated_at.
  ASSERT_TRUE(UpdateAdminUser(db(), admin, {.user_id = user, .max_sites = -3, .status = 7}, kNow).ok());
  std::optional<DbRow> row = db_->Row("SELECT max_sites, status, updated_at FROM qd_users WHERE id = ?", {user});
  EXPECT_EQ(RowInt(*row, "max_sites"), 0);
  EXPECT_EQ(RowInt(*row, "status"), 1);
  EXPECT_EQ(RowInt(*row, "updated_at"), kNow);

  struct Case {
    int64_t user_id, status;
    std::string_view want;
  };
  // The first case has the acting administrator as its own target with status 0, the second an id
  // that has no row. Both ask for a quota of 9, a value no other row holds at that point.
  const std::vector<Case> refusals = {{admin, 0, kAdminErrDisableSelf}, {424242, 1, kAdminErrUserNotFound}};
  for (const Case& c : refusals) {
    Status st = UpdateAdminUser(db(), admin, {.user_id = c.user_id, .max_sites = 9, .status = c.status}, kNow);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.want);
  }
  // The quota of 9 works as a marker: had the refused call saved the quota and skipped only the
  // status, this count would be 1.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_users WHERE id = ? AND status = 1 AND max_sites = 9", {admin}), 0)
      << "the refused self-disable wrote nothing";
  // Changing one's own quota while staying active is fine.
  EXPECT_TRUE(UpdateAdminUser(db(), admin, {.user_id = admin, .max_sites = 9, .status = 1}, kNow).ok());

  testing::FailingDatabase down;
  // A write has to report that it failed, whereas the dashboard below swallows the failed read and
  // shows zero.
  Status failed = UpdateAdminUser(down, admin, {.user_id = user, .max_sites = 1, .status = 1}, kNow);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kAdminErrUserSaveFailed);
  EXPECT_EQ(LoadAdminDashboard(down, kNow)["UserCount"], 0) << "a failed read shows 0, not an error";
}

}  // namespace
}  // namespace quendal
