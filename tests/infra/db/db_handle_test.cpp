// Opening MySQL and the process-wide handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include "infra/db/database.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::TestDatabase;

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The process-wide handle is cleared around every test.
class HandleTest : public ::testing::Test {
 protected:
  // SetDB(nullptr) only clears the handle, while CloseDB() in TearDown() also closes what a test
  // published, even if that test stopped early.
  void SetUp() override { SetDB(nullptr); }
  void TearDown() override { (void)CloseDB(); }
};

TEST_F(HandleTest, EmptyBeforeInitAndCloseWithoutHandleSucceeds) {
  EXPECT_EQ(GetDB(), nullptr);
  // Called twice to show that closing with no handle set can be repeated without an error.
  EXPECT_TRUE(CloseDB().ok());
  EXPECT_TRUE(CloseDB().ok());
}

TEST_F(HandleTest, OpenRefusesMissingSettings) {
  auto r = OpenMySQL(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "config nil");
  // InitDB() passes on the same message without a prefix and leaves the handle empty.
  auto i = InitDB(nullptr);
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().message, "config nil");
  EXPECT_EQ(GetDB(), nullptr);
}

// Wrong credentials, an unreachable server and unusable settings all come back from OpenMySQL()
// with the prefix "mysql ping: ", so a caller needs no separate case for bad settings.
TEST_F(HandleTest, OpenFailuresAreReportedAsPingErrors) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  DbSettings wrong = tdb->settings();
  wrong.password += "-wrong";
  auto denied = OpenMySQL(wrong);
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(StartsWith(denied.error().message, "mysql ping: Error 1045 (28000): Access denied"))
      << denied.error().message;

  DbSettings nowhere = tdb->settings();
  nowhere.port = "1";  // nothing listens there
  auto refused = OpenMySQL(nowhere);
  ASSERT_FALSE(refused.ok());
  // Only the prefix is checked, because the rest describes a refused connection in words that can
  // differ between systems.
  EXPECT_TRUE(StartsWith(refused.error().message, "mysql ping: ")) << refused.error().message;

  DbSettings bad_port = tdb->settings();
  // The port is text, and this one has a letter o in it. It is refused as a whole and quoted in
  // the message, not cut to its leading digits.
  bad_port.port = "33o6";
  auto bad = OpenMySQL(bad_port);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "mysql ping: invalid port \"33o6\"");

  DbSettings bad_collation = tdb->settings();
  bad_collation.collation = "utf8mb4_bin; DROP DATABASE x";
  auto refused_collation = OpenMySQL(bad_collation);
  ASSERT_FALSE(refused_collation.ok());
  EXPECT_TRUE(StartsWith(refused_collation.error().message, "mysql ping: invalid collation"));

  // A failed InitDB() must not publish a handle.
  auto init = InitDB(wrong);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(GetDB(), nullptr);
}

TEST_F(HandleTest, PasswordWithUrlCharactersConnects) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  // Accounts belong to the whole server, not to one database, so the process id keeps parallel
  // runs apart. The DROP below removes one left by an earlier process with the same id.
  const std::string user = "qt_u" + std::to_string(getpid());
  // Has to equal the literal in CREATE USER below, where only the single quote is escaped. Its
  // characters would split or end a connection URL if they were not kept as plain text.
  const std::string password = "p@ss:w/rd?x=1#%'\"";
  auto& admin = *tdb->admin().Pool();
  ASSERT_TRUE(admin.Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'").ok());
  auto created = admin.Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'p@ss:w/rd?x=1#%\\'\"'");
  ASSERT_TRUE(created.ok()) << created.error().message;
  ASSERT_TRUE(admin.Exec("GRANT ALL PRIVILEGES ON `" + tdb->name() + "`.* TO '" + user + "'@'127.0.0.1'").ok());

  DbSettings s = tdb->settings();
  s.user = user;
  s.password = password;
  auto db = OpenMySQL(s);
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto who = (*db)->GetOnePrepared("SELECT CURRENT_USER()");
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(std::get<std::string>(**who), user + "@127.0.0.1");
  (void)(*db)->Close();
  ASSERT_TRUE(admin.Exec("DROP USER '" + user + "'@'127.0.0.1'").ok());
}

TEST_F(HandleTest, SessionUsesTheConfiguredCollationAndUtf8mb4) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  DbSettings s = tdb->settings();
  auto plain = OpenMySQL(s);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  auto row = (*plain)->GetRowPrepared("SELECT @@character_set_connection AS cs, @@collation_connection AS co, "
                                      "@@character_set_results AS rs");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(std::get<std::string>((**row).at("cs")), "utf8mb4");
  EXPECT_EQ(std::get<std::string>((**row).at("co")), "utf8mb4_unicode_ci");
  EXPECT_EQ(std::get<std::string>((**row).at("rs")), "utf8mb4");
  (void)(*plain)->Close();

  // The blanks around the name are trimmed before it is used.
  s.collation = " utf8mb4_bin ";
  auto bin = OpenMySQL(s);
  ASSERT_TRUE(bin.ok()) << bin.error().message;
  auto co = (*bin)->GetOnePrepared("SELECT @@collation_connection");
  ASSERT_TRUE(co.ok());
  EXPECT_EQ(std::get<std::string>(**co), "utf8mb4_bin");
  // These limits are lower than those InitDB() gives for the same settings in the next test, so
  // the pool's size depends on which of the two opened it.
  auto limits = (*bin)->Pool()->limits();
  EXPECT_EQ(limits.max_open, 5);
  EXPECT_EQ(limits.max_idle, 2);
  EXPECT_EQ(limits.max_lifetime.count(), 60);
  (void)(*bin)->Close();
}

TEST_F(HandleTest, InitCreatesAnnouncementsOnceAndPublishes) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto first = InitDB(tdb->settings());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(GetDB(), *first);
  auto limits = (*first)->Pool()->limits();
  EXPECT_EQ(limits.max_open, 30);
  EXPECT_EQ(limits.max_idle, 10);
  EXPECT_EQ(limits.max_lifetime.count(), 300);
  EXPECT_EQ(limits.max_idle_time.count(), 60);

  // Ordered by position because the checks below use indexes: [1] is the table's second column.
  auto cols = GetDB()->GetAllPrepared(
      "SELECT COLUMN_NAME AS name, COLUMN_COMMENT AS comment FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'qd_announcements' ORDER BY ORDINAL_POSITION");
  ASSERT_TRUE(cols.ok()) << cols.error().message;
  ASSERT_EQ(cols->size(), 11u);
  EXPECT_EQ(std::get<std::string>((*cols)[1].at("name")), "show_in_nav");
  // The Chinese comments also show that the table definition reached the server in the right
  // character set.
  EXPECT_EQ(std::get<std::string>((*cols)[1].at("comment")), "1=前台顶栏");
  EXPECT_EQ(std::get<std::string>((*cols)[4].at("comment")), "0草稿 1已发布");
  auto comment = GetDB()->GetOnePrepared(
      "SELECT TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {"qd_announcements"});
  ASSERT_TRUE(comment.ok());
  EXPECT_EQ(std::get<std::string>(**comment), "站点公共公告");
  // STATISTICS has a row for each column of an index, so DISTINCT keeps an index over several
  // columns from being counted more than once.
  auto keys = GetDB()->GetOnePrepared(
      "SELECT COUNT(DISTINCT INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'qd_announcements'");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(ValueInt(*keys), 3);

  // This row is the marker for the second InitDB(): had the table been dropped and created again,
  // the lookup at the end would find nothing.
  auto id = GetDB()->InsertPrepared("INSERT INTO qd_announcements (title, body) VALUES (?, ?)", {"t", "b"});
  ASSERT_TRUE(id.ok()) << id.error().message;
  ASSERT_TRUE(CloseDB().ok());
  EXPECT_EQ(GetDB(), nullptr);

  DbSettings s = tdb->settings();
  // Limits given in the settings take the place of the 30 and 10 seen above.
  s.max_open_conns = 7;
  s.max_idle_conns = 3;
  auto second = InitDB(s);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ((*second)->Pool()->limits().max_open, 7);
  EXPECT_EQ((*second)->Pool()->limits().max_idle, 3);
  auto kept = GetDB()->GetOnePrepared("SELECT title FROM qd_announcements WHERE id = ?", {*id});
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(kept->has_value()) << "the existing table was kept";
}

TEST_F(HandleTest, InitWithoutSchemaFailsAsSchemaPatch) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  DbSettings s = tdb->settings();
  // Without a schema the connection itself succeeds, but there is nowhere to create the table. The
  // prefix therefore names the schema step and not the ping, and the handle stays empty.
  s.name = "";
  auto r = InitDB(s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(StartsWith(r.error().message, "schema patch: ")) << r.error().message;
  EXPECT_EQ(GetDB(), nullptr);
}

TEST_F(HandleTest, SetDbReplacesAndClears) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto a = tdb->Open();
  ASSERT_TRUE(a.ok());
  // The handle shares ownership with the local result, so the test can still use the database
  // after the handle is cleared. CloseDB() differs in that it closes the pool for every holder,
  // and the last query through the local pointer fails.
  SetDB(*a);
  EXPECT_EQ(GetDB(), *a);
  SetDB(nullptr);
  EXPECT_EQ(GetDB(), nullptr);
  EXPECT_TRUE((*a)->GetOnePrepared("SELECT 1").ok()) << "clearing the handle does not close it";
  SetDB(*a);
  ASSERT_TRUE(CloseDB().ok());
  EXPECT_FALSE((*a)->GetOnePrepared("SELECT 1").ok()) << "CloseDB closes the pool";
}

}  // namespace
}  // namespace quendal
