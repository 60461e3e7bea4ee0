// Schema migrations against a real MariaDB, with files in a temporary
// directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/db/database.h"
#include "infra/db/migrations.h"
#include "infra/db/migrations_json.h"
#include "support/failing_database.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::TestDatabase;

// Owns a directory for the length of one test and removes it with all its contents at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quendal-mig.XXXXXX";
    // mkdtemp writes the real name over the X's in tmpl, so tmpl is the path once it succeeds. On
    // failure the path stays empty, which users have to check.
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Replaces an existing file, which lets a test correct a migration under the same name. The
  // temporary stream is closed at the end of the statement, so the text is on disk before the next
  // call reads it.
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// selection.
std::vector<int> Versions(const std::vector<SchemaMigrationMeta>& files) {
  std::vector<int> out;
  for (const auto& f : files) out.push_back(f.version);
  return out;
}

TEST(ListSchemaMigrations, KeepsOnlyValidFirstOfEachVersion) {
  TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "migrations";
  for (const char* name : {"0003_b.mysql.sql", "0003_a.mysql.sql", "0010_late.mysql.sql", "0000_zero.mysql.sql",
                           "0002_plain.sql", "0004_Caps.mysql.sql", "0001_first.mysql.sql", "readme.txt"}) {
    WriteFile(dir / name, "SELECT 1;");
  }
  // A directory whose name fits the pattern must not be taken for a migration.
  fs::create_directories(dir / "0005_dir.mysql.sql");

  MigrationPaths paths{dir.string(), ""};
  auto files = ListSchemaMigrations(paths);
  ASSERT_TRUE(files.ok()) << files.error().message;
  // 0000 is left out although its name parses, 0002 lacks ".mysql", and 0004 has a capital letter.
  // Of the two files for version 3 only the first by name stays, even though 0003_b was written
  // earlier.
  EXPECT_EQ(Versions(*files), (std::vector<int>{1, 3, 10}));
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[1].filename, "0003_a.mysql.sql");
  EXPECT_EQ((*files)[1].name, "a");
  EXPECT_EQ((*files)[1].dialect, "mysql");
  EXPECT_EQ((*files)[1].path, (dir / "0003_a.mysql.sql").string());

  // A directory that does not exist means "no migrations" and is no error; a path that is a
  // regular file, tested below, is one.
  auto missing = ListSchemaMigrations(MigrationPaths{(fs::path(tmp.path()) / "none").string(), ""});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  WriteFile(fs::path(tmp.path()) / "a_file", "");
  auto not_dir = ListSchemaMigrations(MigrationPaths{(fs::path(tmp.path()) / "a_file").string(), ""});
  EXPECT_FALSE(not_dir.ok());
}

TEST(Migrations, HandleWithoutPool) {
  testing::FailingDatabase db;
  // This handle has no pool to work on, and all three entry points must say so with the same
  // message.
  EXPECT_EQ(GetSchemaMigrateStatus(db).error().message, "无底层连接");
  EXPECT_EQ(ApplyPendingSchemaMigrations(db).status.error().message, "无底层连接");
  EXPECT_EQ(ExecSchemaSQL(db, "SELECT 1").error().message, "无底层连接");
}

// Combines a database of its own with a migration directory of its own, so each test starts with
// no files, no recorded versions and no lock file.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
    tdb_ = TestDatabase::Create();
    ASSERT_NE(tdb_, nullptr);
    auto db = tdb_->Open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
    SetDB(db_);
    // Checked before the paths are built: with an empty base they would point to /migrations at
    // the file system root.
    ASSERT_FALSE(tmp_.path().empty());
    paths_.dir = tmp_.path() + "/migrations";
    // Only the path is set. Neither the file nor its cache directory exists until a test writes
    // it.
    paths_.lock_file = tmp_.path() + "/cache/install.lock";
    fs::create_directories(paths_.dir);
  }
  void TearDown() override {
    // Withdraws the handle given out in SetUp before it is closed, so that later code does not
    // pick up a closed database.
    SetDB(nullptr);
    if (db_) (void)db_->Close();
  }

  void File(const std::string& name, const std::string& text) { WriteFile(fs::path(paths_.dir) / name, text); }
  // Expects the full name with its prefix, such as qd_one. DATABASE() restricts the search to this
  // test's schema, and a failed query reads as "no such table".
  bool TableExists(const std::string& name) {
    auto n = db_->GetOnePrepared(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?", {name});
    return n.ok() && ValueInt(*n) > 0;
  }
  std::vector<int> Recorded() {
    auto st = GetSchemaMigrateStatus(*db_, paths_);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return st.ok() ? st->applied : std::vector<int>{};
  }

  // Declared first and so destroyed last: the database handles are gone before the directory is
  // removed.
  TempDir tmp_;
  MigrationPaths paths_;
  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<Database> db_;
};

TEST_F(MigrationTest, AppliesPendingInOrderWithPrefixAndStopsAtFailure) {
  // __PREFIX__ is replaced before the statement is sent; with the prefix used here the table
  // becomes qd_one.
  File("0001_one.mysql.sql", "-- creates the first table\nCREATE TABLE __PREFIX__one (id INT);\n");
  // The INSERT uses the column that the ALTER adds, and both need the table of the first file, so
  // a wrong order would fail.
  File("0002_two.mysql.sql",
       "ALTER TABLE __PREFIX__one ADD COLUMN name VARCHAR(8) NOT NULL DEFAULT '';\n"
       "INSERT INTO __PREFIX__one (id, name) VALUES (1, 'a'); -- trailing note\n");
  File("0003_three.mysql.sql", "CREATE TABLE __PREFIX__three_a (id INT);\nTHIS IS NOT SQL;\n"
                               "CREATE TABLE __PREFIX__three_b (id INT);\n");
  File("0004_four.mysql.sql", "CREATE TABLE __PREFIX__four (id INT);");
  File("0005_five.mysql.sql", "CREATE TABLE __PREFIX__five (id INT);");

  auto first = ApplyPendingSchemaMigrations(*db_, paths_);
  // versions names only the files that ran to their end: the third broke off at its second
  // statement and is missing, and the fourth was never started.
  EXPECT_EQ(first.versions, (std::vector<int>{1, 2}));
  ASSERT_FALSE(first.status.ok());
  // rfind with position 0 tests for a prefix, so the server's own wording after the error number
  // is left open.
  EXPECT_EQ(first.status.error().message.rfind("迁移 0003 (three) 失败: Error 1064 (42000): ", 0), 0u)
      << first.status.error().message;
  EXPECT_TRUE(TableExists("qd_one"));
  EXPECT_TRUE(TableExists("qd_three_a")) << "statements before the failure stay applied";
  EXPECT_FALSE(TableExists("qd_three_b"));
  EXPECT_FALSE(TableExists("qd_four"));
  EXPECT_EQ(Recorded(), (std::vector<int>{1, 2}));

  auto status = GetSchemaMigrateStatus(*db_, paths_);
  ASSERT_TRUE(status.ok());
  // current is the highest recorded version and target the highest one on disk, so the gap from 2
  // to 5 matches the three pending files.
  EXPECT_EQ(status->current, 2);
  EXPECT_EQ(status->target, 5);
  EXPECT_EQ(Versions(status->pending), (std::vector<int>{3, 4, 5}));

  // Fixed, the next run starts again at the third file.
  File("0003_three.mysql.sql", "CREATE TABLE IF NOT EXISTS __PREFIX__three_a (id INT);\n"
                               "CREATE TABLE __PREFIX__three_b (id INT);\n");
  // The third file runs again from its first statement. qd_three_a is still there from the failed
  // run, so without IF NOT EXISTS in the corrected text this would fail once more.
  auto second = ApplyPendingSchemaMigrations(*db_, paths_);
  ASSERT_TRUE(second.status.ok()) << second.status.error().message;
  EXPECT_EQ(second.versions, (std::vector<int>{3, 4, 5}));
  EXPECT_TRUE(TableExists("qd_three_b"));
  EXPECT_TRUE(TableExists("qd_five"));

  auto third = ApplyPendingSchemaMigrations(*db_, paths_);
  ASSERT_TRUE(third.status.ok());
  EXPECT_TRUE(third.versions.empty());

  auto row = db_->GetRowPrepared("SELECT name, applied_at FROM qd_schema_migrations WHERE version = ?", {3});
  ASSERT_TRUE(row.ok());
  // The stored name is the middle part of the file name: 0003_three.mysql.sql is recorded as
  // "three".
  EXPECT_EQ(std::get<std::string>((**row).at("name")), "three");
  EXPECT_GT(ValueInt((**row).at("applied_at")), 0);
}

TEST_F(MigrationTest, UnreadableFileStopsTheRun) {
  File("0001_ok.mysql.sql", "CREATE TABLE __PREFIX__ok (id INT)");
  // A link to a missing target is still listed but cannot be opened, not even by root, whom file
  // permissions would not stop.
  fs::create_symlink(fs::path(paths_.dir) / "nowhere", fs::path(paths_.dir) / "0002_gone.mysql.sql");
  auto r = ApplyPendingSchemaMigrations(*db_, paths_);
  EXPECT_EQ(r.versions, (std::vector<int>{1}));
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message.rfind("读取 0002_gone.mysql.sql: ", 0), 0u) << r.status.error().message;
}

TEST_F(MigrationTest, BaselineStampWithLockAndEmptyTable) {
  // Running these would fail: stamping must not run them.
  File("0001_base.mysql.sql", "NOT SQL AT ALL");
  File("0007_more.mysql.sql", "NOT SQL EITHER");

  // Without the lock file nothing is stamped.
  ASSERT_TRUE(EnsureSchemaMigrationsReady(*db_, paths_).ok());
  // The bookkeeping table is created in either case; only the stamping depends on the lock file.
  EXPECT_TRUE(TableExists("qd_schema_migrations"));
  EXPECT_TRUE(Recorded().empty());

  WriteFile(paths_.lock_file, "installed\n");
  ASSERT_TRUE(EnsureSchemaMigrationsReady(*db_, paths_).ok());
  // Both versions are recorded though neither text is valid SQL, so the files were stamped and not
  // run.
  EXPECT_EQ(Recorded(), (std::vector<int>{1, 7}));
  auto applied = ApplyPendingSchemaMigrations(*db_, paths_);
  ASSERT_TRUE(applied.status.ok()) << applied.status.error().message;
  EXPECT_TRUE(applied.versions.empty());

  // With something recorded, later files are not stamped but stay pending.
  File("0008_new.mysql.sql", "CREATE TABLE __PREFIX__new (id INT)");
  // The lock file is still there, but versions 1 and 7 are recorded. Stamping 8 now would hide a
  // migration that never ran.
  ASSERT_TRUE(EnsureSchemaMigrationsReady(*db_, paths_).ok());
  auto status = GetSchemaMigrateStatus(*db_, paths_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(Versions(status->pending), (std::vector<int>{8}));
}

TEST_F(MigrationTest, StampIgnoresRecordedVersionsAndStatusKeepsLostFiles) {
  File("0001_a.mysql.sql", "NOT SQL");
  File("0002_b.mysql.sql", "NOT SQL");
  ASSERT_TRUE(StampAllSchemaMigrations(*db_, paths_).ok());
  ASSERT_TRUE(StampAllSchemaMigrations(*db_, paths_).ok()) << "stamping again is harmless";
  EXPECT_EQ(Recorded(), (std::vector<int>{1, 2}));

  // Made by hand with only a version and a name, to stand for a migration whose file has since
  // been removed.
  SchemaMigrationMeta lost;
  lost.version = 9;
  lost.name = "lost";
  ASSERT_TRUE(StampSchemaMigrations(*db_, {lost}).ok());
  auto status = GetSchemaMigrateStatus(*db_, paths_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->current, 9) << "a recorded version without its file still counts";
  EXPECT_EQ(status->target, 2);
  EXPECT_TRUE(status->pending.empty());

  nlohmann::json j = SchemaMigrateStatusJson(*status);
  // An empty pending list is written as null, not as []. nlohmann::json keeps object keys sorted,
  // so the whole text can be compared.
  EXPECT_EQ(j.dump(), R"({"applied":[1,2,9],"pending":null,"schema_current":9,"schema_target":2})");
  File("0003_c.mysql.sql", "SELECT 1");
  status = GetSchemaMigrateStatus(*db_, paths_);
  ASSERT_TRUE(status.ok());
  // Version 3 is pending although current is 9: what counts is whether a version is recorded, not
  // whether it is above the highest one. The local path is not part of the JSON.
  EXPECT_EQ(SchemaMigrateStatusJson(*status)["pending"].dump(),
            R"([{"dialect":"mysql","filename":"0003_c.mysql.sql","name":"c","version":3}])");
}

TEST_F(MigrationTest, ConcurrentRunsApplyEachFileOnce) {
  // Not idempotent: a second run of a file would fail.
  for (int v = 1; v <= 4; ++v) {
    // Gives 0001_t1.mysql.sql for v = 1. The fixed "000" yields the four digits the pattern needs
    // only while v stays below 10.
    File("000" + std::to_string(v) + "_t" + std::to_string(v) + ".mysql.sql",
         "CREATE TABLE __PREFIX__t" + std::to_string(v) + " (id INT)");
  }
  AppliedMigrations a, b;
  // Both threads use the same handle, so the runs have to exclude each other even within one
  // process.
  std::thread ta([&] { a = ApplyPendingSchemaMigrations(*db_, paths_); });
  std::thread tb([&] { b = ApplyPendingSchemaMigrations(*db_, paths_); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.status.ok()) << a.status.error().message;
  EXPECT_TRUE(b.status.ok()) << b.status.error().message;
  std::vector<int> all = a.versions;
  all.insert(all.end(), b.versions.begin(), b.versions.end());
  std::sort(all.begin(), all.end());
  // The two lists are merged and sorted; a file applied by both runs would show up as a repeated
  // number.
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(a.versions.empty() || b.versions.empty()) << "the second run found nothing pending";
}

TEST_F(MigrationTest, ExecSchemaSqlRunsStatementsOneByOne) {
  Status st = ExecSchemaSQL(*db_, 
      "  -- a table\n"
      "CREATE TABLE notes (id INT PRIMARY KEY, body VARCHAR(32)); -- the table\n"
      "INSERT INTO notes VALUES (1, 'x');\n"
      "   -- an indented comment line\n"
      "INSERT INTO notes VALUES (2, 'y'); -- done\n");
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto n = db_->GetOnePrepared("SELECT COUNT(*) FROM notes");
  ASSERT_TRUE(n.ok());
  // Two rows mean that neither the indented comment line nor the notes after the semicolons cost a
  // statement.
  EXPECT_EQ(ValueInt(*n), 2);

  // A semicolon inside a quoted text cuts the statement: it fails there, and
  // what ran before it stays.
  Status cut = ExecSchemaSQL(*db_, "INSERT INTO notes VALUES (3, 'ok');\nINSERT INTO notes VALUES (4, 'a;b');");
  ASSERT_FALSE(cut.ok());
  auto after = db_->GetOnePrepared("SELECT COUNT(*) FROM notes");
  ASSERT_TRUE(after.ok());
  // Row 3 joins the two from before. The next statement is cut to "INSERT INTO notes VALUES (4,
  // 'a", which fails, and nothing takes row 3 back.
  EXPECT_EQ(ValueInt(*after), 3);
}

}  // namespace
}  // namespace quendal
