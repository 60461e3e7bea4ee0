// The canned-reply page in headless Chromium (tests/browser/canned_page.mjs)
// against the real program on the test database, once in English and once in
// Chinese, each with a user of its own. Screenshots go to screens/ beside
// this test program. Here: what the script's adds, edits and deletes left in
// the database.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

// The directory of this test program.
fs::path ProgramDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

TEST(CannedBrowser, AddEditAndDeleteRepliesInBothLanguages) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<Database> db = *opened;

  // One logged-in user per language.
  struct User {
    std::string lang;
    std::string name;
    int64_t id = 0;
  };
  std::vector<User> users = {{"en", "canned_en"}, {"zh-cn", "canned_zh"}};
  std::vector<std::string> args;
  for (User& u : users) {
    const std::string token = "canned-browser-login-" + u.lang;
    auto id = testing::AddLoggedInUser(*db, u.name, u.name + "@example.com", "", token);
    ASSERT_TRUE(id.ok()) << id.error().message;
    u.id = *id;
    args.push_back(u.lang + "=" + testing::LoginCookie(token, u.id, u.name));
  }

  testing::InstalledProgram program("quendal-browser-canned", tdb->settings(), testing::kLanguageMenuOn);
  ASSERT_TRUE(program.StartServing()) << program.log();
  const fs::path shots = ProgramDir() / "screens";
  args.insert(args.begin(), {program.base(), shots.string()});
  const fs::path out = program.root() / "browser.log";
  const int rc = testing::RunNode("tests/browser/canned_page.mjs", args, out);
  const std::string report = Slurp(out) + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(rc, 0) << report;

  // Each user kept the one reply that was edited.
  for (const User& u : users) {
    auto rows = db->GetAllPrepared("SELECT title, content, shortcut, sort_order FROM qd_canned_replies WHERE user_id = ?",
                                   {u.id});
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u) << u.lang << "\n" << report;
    const DbRow& row = rows->front();
    EXPECT_EQ(std::get<std::string>(row.at("title")), "1 < 2 & \"3\" <3") << u.lang;
    EXPECT_EQ(std::get<std::string>(row.at("content")), "Hello!\nHow can I help you today?") << u.lang;
    EXPECT_EQ(std::get<std::string>(row.at("shortcut")), "/hi") << u.lang;
    EXPECT_EQ(std::get<int64_t>(row.at("sort_order")), -5) << u.lang;
  }
  (void)db->Close();
}

}  // namespace
}  // namespace quendal
