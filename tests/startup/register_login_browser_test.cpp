// Registration and login in headless Chromium (tests/browser/register_login.mjs)
// against the real program, started in installed mode from a temporary project
// root on the test database.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "infra/database.h"
#include "infra/migrations.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

// The program in a temporary project root with the repository's templates,
// language packs and static files (the tests run from the repository root).
class ServedProgram : public testing::ServedProgram {
 public:
  explicit ServedProgram(const DbSettings& db)
      : testing::ServedProgram("quendal-browser-auth", {"language", "template", "static"}) {
    WriteLock();
    WriteConfig(testing::ConfigJson(port(), testing::DatabaseJson(db), ",\"language\":{\"enable_switch\":true}"));
  }

  // Starts the program and waits until it answers; false when it ends first.
  bool Start() { return StartServing(); }
};

TEST(RegisterLoginBrowser, RegistersAndLogsInThroughTheForms) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  {
    auto db = tdb->Open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    SetDB(*db);
    const Status st = ExecSchemaSQL(Slurp("install/database.sql"));
    SetDB(nullptr);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  ServedProgram program(tdb->settings());
  ASSERT_TRUE(program.Start()) << program.log();

  const fs::path out = program.root() / "browser.log";
  const int rc = testing::RunNode("tests/browser/register_login.mjs", {program.base(), "browser_owner"}, out);
  EXPECT_EQ(rc, 0) << Slurp(out) << "\n--- server log ---\n" << program.log();

  auto db = tdb->Open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto row = (*db)->GetRowPrepared("SELECT email, plan_id, role FROM qd_users WHERE username = 'browser_owner'");
  ASSERT_TRUE(row.ok()) << row.error().message;
  ASSERT_TRUE(row->has_value()) << Slurp(out);
  EXPECT_EQ(std::get<std::string>((**row).at("email")), "browser_owner@example.com");
  EXPECT_EQ(std::get<std::string>((**row).at("plan_id")), "trial");
}

}  // namespace
}  // namespace quendal
