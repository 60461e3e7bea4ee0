// Registration and login in headless Chromium (tests/browser/register_login.mjs)
// against the real program, started in installed mode from a temporary project
// root on the test database.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

TEST(RegisterLoginBrowser, RegistersAndLogsInThroughTheForms) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  {
    // The block drops this handle once the schema is in place; the rows are read later through a
    // new one.
    auto db = testing::OpenWithSchema(*tdb);
    ASSERT_TRUE(db.ok()) << db.error().message;
  }

  testing::InstalledProgram program("quendal-browser-auth", tdb->settings(), testing::kLanguageMenuOn);
  ASSERT_TRUE(program.StartServing()) << program.log();

  const fs::path out = program.root() / "browser.log";
  // The name passed to the script must match the one in the query below, and the expected email is
  // built on it.
  const int rc = testing::RunNode("tests/browser/register_login.mjs", {program.base(), "browser_owner"}, out);
  // A wait status of 0 means a normal exit with code 0, so this one comparison also catches a
  // signal. It does not end the test, so the database is still examined after a failed script.
  EXPECT_EQ(rc, 0) << Slurp(out) << "\n--- server log ---\n" << program.log();

  auto db = tdb->Open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto row = (*db)->GetRowPrepared("SELECT email, plan_id, role FROM qd_users WHERE username = 'browser_owner'");
  ASSERT_TRUE(row.ok()) << row.error().message;
  // A query that succeeds but finds no user ends here, with the browser's output as the
  // explanation.
  ASSERT_TRUE(row->has_value()) << Slurp(out);
  EXPECT_EQ(std::get<std::string>((**row).at("email")), "browser_owner@example.com");
  EXPECT_EQ(std::get<std::string>((**row).at("plan_id")), "trial");
}

}  // namespace
}  // namespace quendal
