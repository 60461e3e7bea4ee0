/*
 * Follows an install script from text to tables. The pure tests cover the steps an import depends
 * on: splitting into statements, telling their kinds apart, and finding the table a statement
 * concerns. The database tests then run InitDatabaseWithRecords on one acquired connection and
 * compare its numbered records and its status with what the schema really holds. They cover the
 * order of execution, the stop at a failure, the check after each creation, and a missing script.
 * The last test compares the repository's script with its migrations, column by column, and needs
 * two databases for it.
 */
#include "services/install/sql_import.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/migrations.h"
#include "infra/db/row_reader.h"
#include "support/test_db.h"
#include "services/install_test_env.h"

namespace quendal {
namespace {

using Statements = std::vector<std::string>;

TEST(SQLSplit, CutsOnlyOutsideQuotesAndDropsComments) {
  struct Case {
    const char* name;
    std::string script;
    Statements want;
  };
  // A comment is removed with nothing put in its place: "a--note\nFROM" loses the line break
  // together with the comment and becomes "aFROM", while "a -- note\nFROM" keeps the blank before
  // the dashes. Blanks and line breaks shrink to one blank, inside literals too, so 'a\r\n\n  b'
  // becomes 'a b'; a tab is left alone. Pieces that end up empty are dropped, which is why doubled
  // semicolons and scripts of comments add no statements.
  const std::vector<Case> cases = {
      {"two statements", "SELECT 1;SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"final semicolon", "SELECT 1;\nSELECT 2;\n", {"SELECT 1", "SELECT 2"}},
      {"doubled semicolons", "SELECT 1;;  ;SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"only comments", "-- one\n/* two */\n  \n--three", {}},
      {"semicolon in single quotes", "INSERT INTO t VALUES ('a;b')", {"INSERT INTO t VALUES ('a;b')"}},
      {"semicolon in double quotes", "SELECT \"x;y\"", {"SELECT \"x;y\""}},
      {"semicolon in backticks", "SELECT `a;b` FROM t", {"SELECT `a;b` FROM t"}},
      {"doubled quote", "SELECT 'it''s; ok';SELECT 2", {"SELECT 'it''s; ok'", "SELECT 2"}},
      // The quote after the escaped backslash does not close the literal:
      // the semicolon after it stays inside, up to the next quote.
      {"escaped backslash before quote", "SELECT 'a\\\\';b';c", {"SELECT 'a\\\\';b'", "c"}},
      {"comment markers inside a literal", "SELECT '-- no /* no */'", {"SELECT '-- no /* no */'"}},
      {"line comment after a space", "SELECT a -- note\nFROM t", {"SELECT a FROM t"}},
      {"line comment right after a word", "SELECT a--note\nFROM t", {"SELECT aFROM t"}},
      {"inline block comment", "SELECT a/*x*/b", {"SELECT ab"}},
      {"versioned comment", "/*!40101 SET NAMES utf8 */;SELECT 1", {"SELECT 1"}},
      {"number sign is no comment", "SELECT 1 # x;SELECT 2", {"SELECT 1 # x", "SELECT 2"}},
      {"line breaks and runs of spaces in a literal", "SELECT 'a\r\n\n  b'", {"SELECT 'a b'"}},
      {"routine body cut at each semicolon", "CREATE TRIGGER t BEGIN SET a=1; SET b=2; END",
       {"CREATE TRIGGER t BEGIN SET a=1", "SET b=2", "END"}},
      {"DELIMITER is ordinary text", "DELIMITER $$\nSELECT 1$$", {"DELIMITER $$ SELECT 1$$"}},
      {"unclosed literal ends with the script", "SELECT 'a;b", {"SELECT 'a;b"}},
      {"tab stays a tab", "CREATE\tTABLE t (a INT)", {"CREATE\tTABLE t (a INT)"}},
      {"multi-byte text passes untouched", "INSERT INTO t VALUES ('你好；')", {"INSERT INTO t VALUES ('你好；')"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitSQLStatements(c.script), c.want);
  }
}

TEST(SQLSplit, KindsAndTableNames) {
  EXPECT_EQ(ClassifySQLStatement("create  table x (a int)"), SQLStatementKind::kOther);  // before collapsing
  // The classifier expects a single blank between the keywords, so it is meant for text that has
  // been through the splitter, which turns the two blanks into one.
  EXPECT_EQ(ClassifySQLStatement(SplitSQLStatements("create  table x (a int)").at(0)), SQLStatementKind::kCreateTable);
  EXPECT_EQ(ClassifySQLStatement("CREATE UNIQUE INDEX i ON t (a)"), SQLStatementKind::kCreateIndex);
  EXPECT_EQ(ClassifySQLStatement("insert into t values (1)"), SQLStatementKind::kInsert);
  // The splitter keeps tabs, so splitting first would not change this result.
  EXPECT_EQ(ClassifySQLStatement("CREATE\tTABLE t (a INT)"), SQLStatementKind::kOther);

  struct Case {
    std::string statement, want;
  };
  // Quotes of either kind around the name are removed and IF NOT EXISTS is skipped. For a
  // qualified name the first part is returned, shop and not orders; the import's check after a
  // creation looks for that name. An unclosed quote or another kind of statement gives the empty
  // string.
  for (const Case& c : std::vector<Case>{
           {"CREATE TABLE IF NOT EXISTS `qd_users` (id INT)", "qd_users"},
           {"CREATE TABLE qd_sites(id INT)", "qd_sites"},
           {"create table if not exists 'quoted' (a INT)", "quoted"},
           {"CREATE TABLE `shop`.`orders` (a INT)", "shop"},
           {"CREATE TABLE `broken (a INT)", ""},
           {"CREATE VIEW v AS SELECT 1", ""},
       }) {
    EXPECT_EQ(ExtractTableNameFromCreateTable(c.statement), c.want) << c.statement;
  }
  // The name is taken from after ON and loses its quotes; with no ON there is none, and the result
  // is empty.
  for (const Case& c : std::vector<Case>{
           {"CREATE INDEX i ON `qd_users` (email)", "qd_users"},
           {"CREATE UNIQUE INDEX i ON \"t\" (a)", "t"},
           {"CREATE INDEX i ON t(a, b)", "t(a,"},
           {"CREATE INDEX i", ""},
       }) {
    EXPECT_EQ(ExtractTableNameFromIndex(c.statement), c.want) << c.statement;
  }
  // The backtick inside the name is doubled, so the whole text stays one identifier and the rest
  // is never read as SQL.
  EXPECT_EQ(QuoteIdentifier("qd_a`; DROP DATABASE x; --"), "`qd_a``; DROP DATABASE x; --`");
  const std::string long_statement(150, 'x');
  // Cut after 100 characters: 150 of them become 100 plus three dots, while exactly 100 pass
  // unchanged.
  EXPECT_EQ(SQLDisplayText(long_statement), std::string(100, 'x') + "...");
  EXPECT_EQ(SQLDisplayText(std::string(100, 'x')), std::string(100, 'x'));
}

// A failed query is recorded with ADD_FAILURE, because ASSERT macros cannot be used in a function
// that returns a value. The caller then gets an empty list, but the test has already failed, even
// where an empty list is expected.
std::vector<std::string> TableNames(Database& db) {
  auto rows = db.GetAllPrepared(
      "SELECT TABLE_NAME AS name FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1");
  std::vector<std::string> names;
  if (!rows.ok()) {
    ADD_FAILURE() << rows.error().message;
    return names;
  }
  for (const DbRow& row : *rows) names.push_back(RowText(row, "name"));
  // The server sorts by its collation, which may ignore case. Sorting again by bytes gives the
  // order the expected lists use, with QD_upper before qdxkeep.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SQLImportDb, DropsOnlyTablesOfThePrefix) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  // Each table tests one rule. qd_child refers to qd_old, so the parent cannot simply be dropped
  // first while foreign keys are checked; the name with a backtick needs quoting; qdxkeep and
  // QD_upper differ from the prefix by one character and by case, and must stay.
  for (const char* sql : {"CREATE TABLE qd_old (id INT PRIMARY KEY)",
                          "CREATE TABLE qd_child (id INT, parent INT, FOREIGN KEY (parent) REFERENCES qd_old (id))",
                          "CREATE TABLE `qd_odd``name` (id INT)", "CREATE TABLE qdxkeep (id INT)",
                          "CREATE TABLE QD_upper (id INT)", "CREATE TABLE shop_orders (id INT)"}) {
    ASSERT_TRUE((*db)->Pool()->Exec(sql).ok()) << sql;
  }
  auto conn = (*db)->Pool()->Acquire();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(DropAllMySQLTables(*conn, tdb->name(), kInstallTablePrefix).ok());
  EXPECT_EQ(TableNames(**db), (std::vector<std::string>{"QD_upper", "qdxkeep", "shop_orders"}));
  // Nothing left to drop is no error; an empty schema name is.
  EXPECT_TRUE(DropAllMySQLTables(*conn, tdb->name(), kInstallTablePrefix).ok());
  EXPECT_EQ(DropAllMySQLTables(*conn, "", kInstallTablePrefix).error().message, "database name is empty");
}

TEST(SQLImportDb, RunsTablesFirstAndKeepsRecords) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  testing::InstallRoot root;
  // The inserts stand before the table they need, so the script can only succeed if the import
  // reorders it. The second CREATE TABLE has more columns than the first, and the row for id 1
  // appears twice.
  root.Write("install/database.sql",
             "-- rows come last whatever their place\n"
             "INSERT INTO qd_a (id, note) VALUES (1, 'one;two');\n"
             "INSERT INTO qd_a (id, note) VALUES (1, 'again');\n"
             "CREATE TABLE IF NOT EXISTS `qd_a` (id INT PRIMARY KEY, note VARCHAR(255));\n"
             "CREATE INDEX idx_note ON `qd_a` (note);\n"
             "ALTER TABLE qd_a COMMENT = 'altered';\n"
             "CREATE TABLE qd_a (id INT PRIMARY KEY, note VARCHAR(255), /* a long statement */ extra_column_one "
             "INT NULL, extra_column_two INT NULL, extra_column_three INT NULL);\n");
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->Pool()->Acquire();
  ASSERT_TRUE(conn.ok());
  SQLImportRun run = InitDatabaseWithRecords(*conn, tdb->name());
  ASSERT_TRUE(run.status.ok()) << run.status.error().message;
  // Numbers follow the order of execution, not the place in the script: table creations take 1 and
  // 2, the index 3, the ALTER 4 and the inserts 5 and 6, each kind keeping its own order.
  // Statement 2 has two records because the table made by statement 1 is dropped first. The
  // duplicate key in 6 is recorded as already existing and does not fail the run.
  const std::vector<std::string> want = {
      "[1] ✓ OK: CREATE TABLE qd_a",
      "[2] ✓ Dropped table: qd_a",
      "[2] ✓ OK: CREATE TABLE qd_a",
      "[3] ✓ OK: CREATE INDEX ON qd_a",
      "[4] ✓ OK: ALTER TABLE qd_a COMMENT = 'altered'",
      "[5] ✓ OK: INSERT INTO qd_a (id, note) VALUES (1, 'one;two')",
      "[6] ✓ Already exists: INSERT INTO qd_a (id, note) VALUES (1, 'again')",
  };
  EXPECT_EQ(run.records, want);
  auto note = (*db)->GetOnePrepared("SELECT note FROM qd_a WHERE id = 1");
  ASSERT_TRUE(note.ok());
  // The first row is kept, and its semicolon arrived inside the literal.
  EXPECT_EQ(ValueText(**note), "one;two");
}

TEST(SQLImportDb, StopsAtAFailureAndNamesIt) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  testing::InstallRoot root;
  // The text before the run of x is 29 characters long, so the 100 that are shown end after 71 of
  // them, and NOTATYPE appears only in the full statement.
  const std::string bad = "CREATE TABLE qd_bad (id INT, " + std::string(120, 'x') + " NOTATYPE)";
  // The table after the bad one shows whether the import really stopped. qd_ok stays, since MySQL
  // commits each table creation at once and there is nothing to roll back.
  root.Write("install/database.sql", "CREATE TABLE qd_ok (id INT);\n" + bad + ";\nCREATE TABLE qd_never (id INT);\n");
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->Pool()->Acquire();
  ASSERT_TRUE(conn.ok());
  SQLImportRun run = InitDatabaseWithRecords(*conn, tdb->name());
  ASSERT_FALSE(run.status.ok());
  const std::string shown = bad.substr(0, 100) + "...";
  // The number in brackets is that of the failing statement, 2, the same as in its record.
  EXPECT_EQ(run.status.error().message.rfind("create table failed [2]: ", 0), 0u) << run.status.error().message;
  EXPECT_NE(run.status.error().message.find("\nSQL: " + shown), std::string::npos);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[1].rfind("[2] ✗ Failed: " + shown + " (error: ", 0), 0u) << run.records[1];
  EXPECT_EQ(TableNames(**db), std::vector<std::string>{"qd_ok"});
  // The checks were switched on again on this connection.
  auto checks = conn->GetOnePrepared("SELECT @@FOREIGN_KEY_CHECKS");
  // Asked on conn itself, because FOREIGN_KEY_CHECKS is kept per session and another connection of
  // the pool would answer with its own value.
  ASSERT_TRUE(checks.ok());
  EXPECT_EQ(ValueInt(*checks), 1);
}

// A creation qualified with another schema makes its table there, so the
// check in this schema finds nothing and the import stops.
TEST(SQLImportDb, ATableNotFoundAfterItsCreationStopsTheImport) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto other = testing::TestDatabase::Create();
  ASSERT_TRUE(other);
  testing::InstallRoot root;
  // The name extracted from this statement is the first quoted part, the other schema's name. That
  // is why the records and the error show it where a table name would stand.
  root.Write("install/database.sql", "CREATE TABLE `" + other->name() + "`.`t` (id INT);\nCREATE TABLE qd_x (id INT);\n");
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->Pool()->Acquire();
  ASSERT_TRUE(conn.ok());
  SQLImportRun run = InitDatabaseWithRecords(*conn, tdb->name());
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.records, (std::vector<std::string>{
                             "[1] ✓ OK: CREATE TABLE " + other->name(),
                             "[1] ✗ Verification failed: table " + other->name() + " not found after create (error: <nil>)",
                         }));
  EXPECT_EQ(run.status.error().message.rfind("table " + other->name() + " verification failed [1]\nSQL: ", 0), 0u);
  // qd_x comes second in the script, so an empty schema shows that nothing ran after the failed
  // check.
  EXPECT_TRUE(TableNames(**db).empty());
}

TEST(SQLImportDb, MissingOrEmptyScriptRunsNothing) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  testing::InstallRoot root;
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->Pool()->Acquire();
  ASSERT_TRUE(conn.ok());
  // script_found is false both for an absent file and for one that yields no statements; only the
  // message tells them apart.
  SQLImportRun missing = InitDatabaseWithRecords(*conn, tdb->name());
  EXPECT_FALSE(missing.script_found);
  EXPECT_EQ(missing.status.error().message, "SQL file not found (./install/database.sql)");
  root.Write("install/database.sql", "-- nothing here\n");
  SQLImportRun empty = InitDatabaseWithRecords(*conn, tdb->name());
  EXPECT_FALSE(empty.script_found);
  EXPECT_EQ(empty.status.error().message, "SQL file is empty or invalid (./install/database.sql)");
}

// What information_schema says of a schema's tables, columns, indexes and
// foreign keys, one line each, the migrations table left out.
std::vector<std::string> SchemaShape(Database& db) {
  // Every query selects TABLE_NAME, which the filter below needs, and sorts its rows, so that two
  // schemas can be compared line by line.
  const std::vector<std::string> queries = {
      "SELECT TABLE_NAME, ENGINE, TABLE_COLLATION, TABLE_COMMENT FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME",
      "SELECT TABLE_NAME, ORDINAL_POSITION, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, "
      "COLLATION_NAME, COLUMN_COMMENT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "ORDER BY TABLE_NAME, ORDINAL_POSITION",
      "SELECT TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE, SUB_PART FROM "
      "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX",
      "SELECT TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM "
      "information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME IS NOT NULL "
      "ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION",
  };
  // columns[q] lists what queries[q] selects. The two are read by the same index, so a query or
  // column added to one has to be added to the other.
  const std::vector<std::vector<std::string>> columns = {
      {"TABLE_NAME", "ENGINE", "TABLE_COLLATION", "TABLE_COMMENT"},
      {"TABLE_NAME", "ORDINAL_POSITION", "COLUMN_NAME", "COLUMN_TYPE", "IS_NULLABLE", "COLUMN_DEFAULT", "EXTRA",
       "COLLATION_NAME", "COLUMN_COMMENT"},
      {"TABLE_NAME", "INDEX_NAME", "SEQ_IN_INDEX", "COLUMN_NAME", "NON_UNIQUE", "SUB_PART"},
      {"TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME", "REFERENCED_TABLE_NAME", "REFERENCED_COLUMN_NAME"},
  };
  std::vector<std::string> shape;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    auto rows = db.GetAllPrepared(queries[q]);
    if (!rows.ok()) {
      ADD_FAILURE() << rows.error().message;
      // The other queries still run, so one failure does not hide differences they would show; the
      // test has failed either way.
      continue;
    }
    for (const DbRow& row : *rows) {
      if (RowText(row, "TABLE_NAME") == "qd_schema_migrations") continue;
      std::string line;
      for (const std::string& col : columns[q]) {
        const DbValue& v = RowValue(row, col);
        // NULL is written out so that a column without a default, COLUMN_DEFAULT=NULL, differs
        // from one whose default is empty text. The column name in front makes a mismatch readable
        // in the test's output.
        line += col + "=" + (IsNull(v) ? std::string("NULL") : ValueText(v)) + " ";
      }
      shape.push_back(line);
    }
  }
  return shape;
}

// The run records every migration as applied after importing the script,
// so the script must leave the schema exactly as the migrations would.
TEST(SQLImportDb, ScriptSchemaEqualsTheMigratedSchema) {
  QUENDAL_TEST_DB_OR_SKIP(from_script);
  auto to_migrate = testing::TestDatabase::Create();
  ASSERT_TRUE(to_migrate);
  testing::InstallRoot root;
  auto script_db = from_script->Open();
  auto migrated_db = to_migrate->Open();
  ASSERT_TRUE(script_db.ok() && migrated_db.ok());
  {
    // The block ends the hold on this connection before the migrations and the comparison begin.
    auto conn = (*script_db)->Pool()->Acquire();
    ASSERT_TRUE(conn.ok());
    // The path is given here so that the repository's own script is imported; the other tests
    // leave it out and read the one in their root.
    SQLImportRun run = InitDatabaseWithRecords(*conn, from_script->name(), root.RepoPath("install/database.sql"));
    ASSERT_TRUE(run.status.ok()) << run.status.error().message;
  }
  Result<std::vector<SchemaMigrationMeta>> files =
      ListSchemaMigrations(MigrationPaths{.dir = root.RepoPath("migrations"), .lock_file = "cache/none"});
  ASSERT_TRUE(files.ok());
  // With no migrations the comparison would be against a schema that nothing had built.
  ASSERT_FALSE(files->empty()) << "migrations/ holds no file to compare with";
  AppliedMigrations applied =
      ApplyPendingSchemaMigrations(**migrated_db, MigrationPaths{.dir = root.RepoPath("migrations"), .lock_file = "cache/none"});
  ASSERT_TRUE(applied.status.ok()) << applied.status.error().message;
  // As many versions applied as there are files means that none was left out, so the comparison is
  // with the full set.
  EXPECT_EQ(applied.versions.size(), files->size());

  const std::vector<std::string> script_shape = SchemaShape(**script_db);
  const std::vector<std::string> migrated_shape = SchemaShape(**migrated_db);
  // Two empty lists are equal, so without this check a pair of schemas with nothing to list would
  // pass.
  ASSERT_FALSE(script_shape.empty());
  EXPECT_EQ(script_shape, migrated_shape);
}

}  // namespace
}  // namespace quendal
