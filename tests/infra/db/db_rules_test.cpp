// The small rules of the database layer that need no server.
#include <gtest/gtest.h>

#include <limits>

#include "infra/db/database.h"
#include "infra/db/db_rows.h"
#include "infra/db/migrations.h"
#include "infra/db/mysql_conn.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

// A query that contains the word comes back unchanged; one without it is trimmed and gets " LIMIT
// 1". Letters and underscores join a word, while backticks, parentheses and line breaks end it, so
// `limit` counts and no_limit does not.
TEST(RowLimitRule, AppendsLimitOnlyWithoutTheWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT * FROM t", "SELECT * FROM t LIMIT 1"},
      {"  SELECT * FROM t WHERE id = ?\n\t", "SELECT * FROM t WHERE id = ? LIMIT 1"},
      {"SELECT * FROM t ORDER BY id limit 5", "SELECT * FROM t ORDER BY id limit 5"},
      {"SELECT * FROM t LiMiT 2, 3", "SELECT * FROM t LiMiT 2, 3"},
      // Any LIMIT counts: in a subquery, or even inside a quoted text.
      {"SELECT * FROM t WHERE id IN (SELECT id FROM (SELECT id FROM u LIMIT 3) x)",
       "SELECT * FROM t WHERE id IN (SELECT id FROM (SELECT id FROM u LIMIT 3) x)"},
      {"SELECT * FROM t WHERE note = 'no limit'", "SELECT * FROM t WHERE note = 'no limit'"},
      {"SELECT * FROM t WHERE x=1\nLIMIT\n1", "SELECT * FROM t WHERE x=1\nLIMIT\n1"},
      // Only the whole word: names that contain it do not.
      {"SELECT limits FROM t", "SELECT limits FROM t LIMIT 1"},
      {"SELECT no_limit FROM t", "SELECT no_limit FROM t LIMIT 1"},
      {"SELECT rate_limit_per_minute FROM t", "SELECT rate_limit_per_minute FROM t LIMIT 1"},
      {"SELECT `limit` FROM t", "SELECT `limit` FROM t"},
      {"SELECT x FROM t WHERE a=1 AND(limit)", "SELECT x FROM t WHERE a=1 AND(limit)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithRowLimit(c.in), c.out) << c.in;
}

// Three columns give two map entries, because both "id" columns share a key. In the first row 1 is
// replaced by 9; in the second row 2 is replaced by NULL, so a later NULL wins as well.
TEST(RowMaps, LaterSameNamedColumnWins) {
  DbResultSet rs;
  rs.columns = {"id", "name", "id"};
  rs.rows.push_back({DbValue{int64_t{1}}, DbValue{std::string("a")}, DbValue{int64_t{9}}});
  rs.rows.push_back({DbValue{int64_t{2}}, DbValue{std::string("b")}, DbValue{}});
  auto rows = ToRowMaps(std::move(rs));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("id"), DbValue{int64_t{9}});
  EXPECT_EQ(rows[0].at("name"), DbValue{std::string("a")});
  EXPECT_TRUE(IsNull(rows[1].at("id")));
  EXPECT_EQ(rows[1].size(), 2u);
}

// A name is four ASCII digits, an underscore, a non-empty run of lower-case letters, digits and
// underscores, then ".mysql.sql" at the very end. The digits are read as decimal in spite of
// leading zeros: "0042" is 42.
TEST(MigrationFileName, MatchesOnlyThePattern) {
  struct Case {
    const char* name;
    int version;  // -1: no match
    const char* part;
  } cases[] = {
      {"0001_init.mysql.sql", 1, "init"},
      {"0042_add_index_2.mysql.sql", 42, "add_index_2"},
      {"0000_zero.mysql.sql", 0, "zero"},
      {"9999_z.mysql.sql", 9999, "z"},
      {"0003_a.sql", -1, ""},            // no ".mysql"
      {"0003_Add.mysql.sql", -1, ""},    // capital letters
      {"0003_a-b.mysql.sql", -1, ""},    // "-" is not allowed
      {"0003_.mysql.sql", -1, ""},       // empty name
      {"003_a.mysql.sql", -1, ""},       // three digits
      {"00003_a.mysql.sql", -1, ""},     // five digits
      {"0003-a.mysql.sql", -1, ""},
      {"0003_a.mysql.sql.bak", -1, ""},
      {"0003_a.b.mysql.sql", -1, ""},
      {"x0003_a.mysql.sql", -1, ""},
      {"٠٠٠٣_a.mysql.sql", -1, ""},  // non-ASCII digits
  };
  for (const auto& c : cases) {
    auto got = ParseMigrationFileName(c.name);
    if (c.version < 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference got.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->first, c.version) << c.name;
      EXPECT_EQ(got->second, c.part) << c.name;
    }
  }
}

// The splitter works on plain text and knows nothing of SQL quoting, so migration files have to
// keep semicolons out of string literals.
TEST(SplitSchemaSQL, CutsAtEverySemicolonAndDropsCommentLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitSchemaSQL(""), V{});
  EXPECT_EQ(SplitSchemaSQL("  \n -- only a comment\n\t-- another\n"), V{});
  // The last semicolon ends the second statement and does not start an empty third one.
  EXPECT_EQ(SplitSchemaSQL("CREATE TABLE a (x INT);\n\nALTER TABLE a ADD y INT;\n"),
            (V{"CREATE TABLE a (x INT)", "ALTER TABLE a ADD y INT"}));
  // Comment lines go, even when indented; a comment after a statement stays
  // with the statement that follows it on the next line.
  EXPECT_EQ(SplitSchemaSQL("  -- head\nCREATE TABLE a (\n  x INT -- the x\n);\n   -- mid\nDROP TABLE b"),
            (V{"CREATE TABLE a (\n  x INT -- the x\n)", "DROP TABLE b"}));
  // This comment does not begin its line, so it is not dropped; it is sent in front of DROP TABLE,
  // where the server skips it as a comment.
  EXPECT_EQ(SplitSchemaSQL("CREATE TABLE a (x INT); -- note\nDROP TABLE b;"),
            (V{"CREATE TABLE a (x INT)", "-- note\nDROP TABLE b"}));
  // A semicolon inside a quoted text cuts the statement there.
  EXPECT_EQ(SplitSchemaSQL("INSERT INTO a VALUES ('x;y')"), (V{"INSERT INTO a VALUES ('x", "y')"}));
  // What follows the last ";" on its line is only a comment: nothing to send.
  EXPECT_EQ(SplitSchemaSQL("CREATE TABLE a (x INT); -- done"), (V{"CREATE TABLE a (x INT)"}));
  // Empty pieces between semicolons are left out, since sending an empty statement would be an
  // error.
  EXPECT_EQ(SplitSchemaSQL(";;\n;"), V{});
}

TEST(MysqlErrors, ConnectionLossIsTold) {
  for (unsigned code : {2006u, 2013u, 2055u, 2003u, 2014u, 1927u, 1053u, 5014u}) {
    EXPECT_TRUE(IsConnectionLostError(code)) << code;
  }
  // Errors of a statement, not of the connection: 1062, the duplicate key shown below, leaves the
  // connection usable, so the pool need not give it up.
  for (unsigned code : {0u, 1062u, 1064u, 1146u, 1213u, 1452u}) {
    EXPECT_FALSE(IsConnectionLostError(code)) << code;
  }
  // A server error is prefixed with its number and SQLSTATE, while the client-side 2013 keeps only
  // its text. The migration tests match on this prefix.
  EXPECT_EQ(FormatMysqlError(1062, "23000", "Duplicate entry '1' for key 'PRIMARY'"),
            "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  EXPECT_EQ(FormatMysqlError(2013, "HY000", "Lost connection to server during query"),
            "Lost connection to server during query");
}

TEST(ResolveEndpoint, TrimsAndFillsDefaults) {
  DbSettings s;
  s.user = " u ";
  // Spaces may be part of a password, and so may "@", ":" and "/"; user, password and database
  // name must come through unchanged, unlike host and port.
  s.password = " p@ss:/?w ";
  s.name = "a name";
  auto ep = ResolveEndpoint(s);
  ASSERT_TRUE(ep.ok()) << ep.error().message;
  // Host, port, charset and collation were left unset above, so the values from here on are the
  // defaults.
  EXPECT_EQ(ep->host, "127.0.0.1");
  EXPECT_EQ(ep->port, 3306u);
  EXPECT_EQ(ep->user, " u ");
  EXPECT_EQ(ep->password, " p@ss:/?w ");
  EXPECT_EQ(ep->database, "a name");
  EXPECT_EQ(ep->charset, "utf8mb4");
  EXPECT_EQ(ep->collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(ep->connect_timeout_seconds, 5u);

  // The same s is reused, so only the fields set here change. Each has blanks or a tab around it,
  // which must be gone from the result.
  s.host = " db.local\t";
  s.port = " 3307 ";
  s.charset = " utf8mb4 ";
  s.collation = " utf8mb4_bin ";
  ep = ResolveEndpoint(s);
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->host, "db.local");
  EXPECT_EQ(ep->port, 3307u);
  EXPECT_EQ(ep->collation, "utf8mb4_bin");

  // 0 and 65536 lie just outside the valid range 1 to 65535. The blank in "33 06" is inside the
  // number, where trimming does not reach it.
  for (const char* bad : {"x", "0", "65536", "33 06", "-1"}) {
    s.port = bad;
    EXPECT_FALSE(ResolveEndpoint(s).ok()) << bad;
  }
}

TEST(DbArg, CallSitesPickTheNaturalType) {
  std::optional<int> none;
  std::optional<std::string> some = "x";
  // Each element is converted to a DbArg on its own, so this one list covers the argument types
  // that callers pass without a cast.
  DbArgs args = {1, 2u, int64_t{-3}, uint64_t{4}, 1.5f, "text", std::string("s"), std::string_view("v"),
                 true, nullptr, none, some, DbBytes{"\x01"}};
  ASSERT_EQ(args.size(), 13u);
  // Signed integers are widened to int64_t and unsigned ones to uint64_t; std::get throws if the
  // variant holds another type, so these lines check the type as well as the value.
  EXPECT_EQ(std::get<int64_t>(args[0].value()), 1);
  EXPECT_EQ(std::get<uint64_t>(args[1].value()), 2u);
  EXPECT_EQ(std::get<int64_t>(args[2].value()), -3);
  EXPECT_EQ(std::get<uint64_t>(args[3].value()), 4u);
  // 1.5 is exact in both float and double, so the widened value can be compared with ==.
  EXPECT_EQ(std::get<double>(args[4].value()), 1.5);
  // A string literal has to be caught as text: a pointer converts to bool by a built-in
  // conversion, which C++ prefers over one to std::string.
  EXPECT_EQ(std::get<std::string>(args[5].value()), "text");
  EXPECT_EQ(std::get<std::string>(args[7].value()), "v");
  EXPECT_EQ(std::get<bool>(args[8].value()), true);
  EXPECT_TRUE(args[9].is_null());
  // An empty optional becomes NULL, just like nullptr, while a filled one below is stored as its
  // plain value.
  EXPECT_TRUE(args[10].is_null());
  EXPECT_EQ(std::get<std::string>(args[11].value()), "x");
  EXPECT_EQ(std::get<DbBytes>(args[12].value()).data, "\x01");
}

}  // namespace
}  // namespace quendal
