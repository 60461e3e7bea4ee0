// The operations of Database against a real MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "infra/db/database.h"
#include "support/test_db.h"

namespace quendal {
namespace {

using testing::TestDatabase;

// Each test creates its own TestDatabase with a new items table, so ids start at 1 and the tests
// can use literal ids.
class DatabaseTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, but googletest still calls
  // TearDown().
  void SetUp() override {
    if (!TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
    tdb_ = TestDatabase::Create();
    ASSERT_NE(tdb_, nullptr);
    auto db = tdb_->Open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
    Exec("CREATE TABLE items (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64) NOT NULL DEFAULT '',"
         " qty INT NOT NULL DEFAULT 0, note TEXT NULL)");
  }
  void TearDown() override {
    // db_ is still null when SetUp() skipped or failed before opening the database.
    if (db_) (void)db_->Close();
  }

  // A failed ASSERT returns from this helper only, not from the test that called it. The test is
  // marked as failed, yet its next statements still run. When SetUp() is the caller, the fatal
  // failure stops the body from starting.
  void Exec(const std::string& sql) {
    auto r = db_->Pool()->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }
  // ASSERT macros need a function returning void, so this one uses EXPECT and returns -1, which no
  // test expects as an id.
  int64_t Insert(const std::string& name, int qty) {
    auto id = db_->InsertPrepared("INSERT INTO items (name, qty) VALUES (?, ?)", {name, qty});
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : -1;
  }

  // Declared before db_ so that it is destroyed after it: the handle goes first, then the
  // TestDatabase that opened it.
  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<Database> db_;
};

// std::get throws when the variant holds another type, so Text() and Int() check the returned type
// as well as the value. A NULL or a decimal passed to Int() fails the test instead of being
// converted.
std::string Text(const DbValue& v) { return std::get<std::string>(v); }
int64_t Int(const DbValue& v) { return std::get<int64_t>(v); }

TEST_F(DatabaseTest, InsertGivesNewIdsAndGetAllReadsRowsInOrder) {
  EXPECT_EQ(Insert("a", 1), 1);
  EXPECT_EQ(Insert("b", 2), 2);
  EXPECT_EQ(Insert("c", 3), 3);

  // qty >= 2 leaves "b" and "c", and the descending order puts id 3 first. Row keys are the
  // result's column labels, so the alias "label" is present and "name" is not.
  auto rows = db_->GetAllPrepared("SELECT id, name AS label FROM items WHERE qty >= ? ORDER BY id DESC", {2});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(Int((*rows)[0].at("id")), 3);
  EXPECT_EQ(Text((*rows)[0].at("label")), "c");
  EXPECT_EQ((*rows)[0].count("name"), 0u);
  EXPECT_EQ(Text((*rows)[1].at("label")), "b");

  // No matching row is a success with an empty list, not an error.
  auto none = db_->GetAllPrepared("SELECT id FROM items WHERE qty > ?", {100});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A statement without an auto-increment column gives id 0.
  auto zero = db_->InsertPrepared("UPDATE items SET qty = qty + 1 WHERE id = ?", {1});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0);
}

// GetRowPrepared() returns the first row and adds a limit of one only when the statement has none.
// The blanks and the newline around the first statement must not get in the way of that.
TEST_F(DatabaseTest, GetRowHonoursTheLimitRule) {
  for (int i = 1; i <= 7; ++i) Insert("n" + std::to_string(i), i);

  auto first = db_->GetRowPrepared("  SELECT id, name FROM items ORDER BY id  \n");
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(Int((**first).at("id")), 1);

  // Sent unchanged: with " LIMIT 1" appended this would not parse.
  auto limited = db_->GetRowPrepared("SELECT id FROM items ORDER BY id DESC limit 5");
  // The lower-case "limit 5" has to be recognised too. Of the five rows 7 to 3 that it allows, the
  // first is returned.
  ASSERT_TRUE(limited.ok()) << limited.error().message;
  EXPECT_EQ(Int((**limited).at("id")), 7);
  // The inner query picks ids 7, 6 and 5, and the outer ascending order makes 5 the first. The
  // extra derived table is there because MariaDB does not accept LIMIT directly inside an IN
  // subquery.
  auto sub = db_->GetRowPrepared(
      "SELECT id FROM items WHERE id IN (SELECT id FROM (SELECT id FROM items ORDER BY id DESC LIMIT 3) x) "
      "ORDER BY id");
  ASSERT_TRUE(sub.ok()) << sub.error().message;
  EXPECT_EQ(Int((**sub).at("id")), 5);

  // A missing row is a successful result holding an empty optional, so callers have to check both
  // levels: ok() for the statement, has_value() for the row.
  auto missing = db_->GetRowPrepared("SELECT id FROM items WHERE name = ?", {"nobody"});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(DatabaseTest, GetOneGivesFirstSelectedColumnOrNothing) {
  Insert("a", 1);
  auto none = db_->GetOnePrepared("SELECT name FROM items WHERE id = ?", {99});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // The row exists but its note is NULL. The result is the same empty optional as for a missing
  // row, so a caller that must tell the two apart has to use GetRowPrepared().
  auto null = db_->GetOnePrepared("SELECT note FROM items WHERE id = ?", {1});
  ASSERT_TRUE(null.ok()) << null.error().message;
  EXPECT_FALSE(null->has_value());

  // The first column in select order, not in name order.
  auto first = db_->GetOnePrepared("SELECT 'zz' AS z, 'aa' AS a");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Text(**first), "zz");

  // The column has no alias here; taking it by position spares the caller from knowing the label
  // the server gives it.
  auto count = db_->GetOnePrepared("SELECT COUNT(*) FROM items");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(Int(**count), 1);
}

TEST_F(DatabaseTest, LaterSameNamedColumnWins) {
  Insert("a", 5);
  // Both columns are labelled "id": the first holds 1, the second the quantity 5. A row has one
  // entry per label, so the later value replaces the earlier one and a single entry is left.
  auto row = db_->GetRowPrepared("SELECT i.id, i.qty AS id FROM items i");
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_EQ(Int((**row).at("id")), 5);
  EXPECT_EQ((**row).size(), 1u);
}

TEST_F(DatabaseTest, UpdateAndDeleteCountChangedRows) {
  Insert("a", 1);
  Insert("b", 1);
  Insert("c", 2);
  // Row 1 already has qty 1. The count is of rows changed, not rows matched, so 0 does not mean
  // that the id was not found.
  auto same = db_->UpdatePrepared("UPDATE items SET qty = ? WHERE id = ?", {1, 1});
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_EQ(*same, 0) << "a row written with the values it holds is not counted";

  // Quantities are 1, 1 and 2, so setting all of them to 2 changes two rows. All three then hold
  // 2, which is why the delete below counts 3.
  auto some = db_->UpdatePrepared("UPDATE items SET qty = ?", {2});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, 2);

  auto gone = db_->DeletePrepared("DELETE FROM items WHERE qty = ?", {2});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, 3);
  auto again = db_->DeletePrepared("DELETE FROM items WHERE qty = ?", {2});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

TEST_F(DatabaseTest, ValuesComeBackByColumnType) {
  Exec("CREATE TABLE kinds (ti TINYINT, tu TINYINT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, small_u BIGINT UNSIGNED,"
       " f FLOAT, d DOUBLE, dec_v DECIMAL(10,2), yr YEAR, tm TIME, vc VARCHAR(32), vb VARBINARY(16), bl BLOB,"
       " en ENUM('x','y'), flag TINYINT(1), bits BIT(8), js JSON, nothing INT NULL)");
  // Eighteen columns but seventeen arguments: the BIT value is written as a literal in the
  // statement. The embedded zero in the VARBINARY argument needs the explicit length of 3, as a
  // plain C string would end after "a".
  auto ins = db_->InsertPrepared(
      "INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, b'00000101', ?, ?)",
      {-5, 255u, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), uint64_t{7}, 1.1f,
       0.1 + 0.2, "12.50", 2026, "12:34:56", "héllo", DbBytes{std::string("a\0b", 3)}, DbBytes{"\xff\xfe"}, "y",
       true, R"({"k": [1, 2]})", nullptr});
  ASSERT_TRUE(ins.ok()) << ins.error().message;

  auto row = db_->GetRowPrepared("SELECT * FROM kinds");
  ASSERT_TRUE(row.ok()) << row.error().message;
  const DbRow& r = **row;
  EXPECT_EQ(r.at("ti"), DbValue{int64_t{-5}});
  EXPECT_EQ(r.at("tu"), DbValue{int64_t{255}});
  EXPECT_EQ(r.at("bi"), DbValue{std::numeric_limits<int64_t>::min()});
  // This value is above the int64 range, so it keeps the unsigned alternative. Code reading a
  // BIGINT UNSIGNED column has to be ready for either type, depending on the value.
  EXPECT_EQ(r.at("bu"), DbValue{std::numeric_limits<uint64_t>::max()});
  EXPECT_EQ(r.at("small_u"), DbValue{int64_t{7}}) << "unsigned values within int64 come as int64";
  // Widening 1.1f directly to double would give about 1.10000002. Equality with the double 1.1
  // holds only when the FLOAT is read by way of its short decimal form.
  EXPECT_EQ(r.at("f"), DbValue{1.1});
  // The sum is 0.30000000000000004 as a double, so losing the last digits on the way in or out
  // would fail here.
  EXPECT_EQ(r.at("d"), DbValue{0.1 + 0.2});
  EXPECT_EQ(r.at("dec_v"), DbValue{std::string("12.50")}) << "decimals come as the server's exact text";
  EXPECT_EQ(r.at("yr"), DbValue{int64_t{2026}});
  EXPECT_EQ(r.at("tm"), DbValue{std::string("12:34:56")});
  EXPECT_EQ(r.at("vc"), DbValue{std::string("héllo")});
  EXPECT_EQ(r.at("vb"), DbValue{std::string("a\0b", 3)}) << "bytes come back as text";
  EXPECT_EQ(r.at("bl"), DbValue{std::string("\xff\xfe")});
  EXPECT_EQ(r.at("en"), DbValue{std::string("y")});
  // TINYINT(1) is an integer like the other TINYINT columns: true goes in and 1 comes back, not a
  // bool.
  EXPECT_EQ(r.at("flag"), DbValue{int64_t{1}});
  // BIT comes as raw bytes, not as a number: b'00000101' is the single byte 0x05.
  EXPECT_EQ(r.at("bits"), DbValue{std::string("\x05")});
  EXPECT_EQ(r.at("js"), DbValue{std::string(R"({"k": [1, 2]})")});
  EXPECT_TRUE(IsNull(r.at("nothing")));

  // Aggregates: SUM gives a decimal, AVG a decimal with a fraction.
  auto agg = db_->GetRowPrepared("SELECT SUM(tu) AS s, AVG(ti) AS a, COUNT(*) AS c FROM kinds");
  ASSERT_TRUE(agg.ok()) << agg.error().message;
  EXPECT_EQ((**agg).at("s"), DbValue{std::string("255")});
  // AVG over an integer column adds four decimals by default, hence "-5.0000".
  EXPECT_EQ((**agg).at("a"), DbValue{std::string("-5.0000")});
  EXPECT_EQ((**agg).at("c"), DbValue{int64_t{1}});
}

TEST_F(DatabaseTest, LongTextAndBlobAndEmojiRoundTrip) {
  Exec("CREATE TABLE blobs (id INT PRIMARY KEY, t LONGTEXT, b LONGBLOB, e VARCHAR(16))");
  // Slightly over 200 KiB of mixed one-byte and three-byte characters. Each line carries its own
  // offset, so a lost or repeated piece would make the comparison fail.
  std::string text;
  while (text.size() < 200 * 1024) text += "line " + std::to_string(text.size()) + " 你好\n";
  std::string bytes;
  // 7919 is odd, so each run of 256 steps goes through every byte value, zero included: 0x00,
  // 0xef, 0xde and so on. The largest product is about 811 million, which fits in an int.
  for (int i = 0; i < 100 * 1024; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xff));
  const std::string emoji = "hi 😀🎉 ok";
  auto ins = db_->InsertPrepared("INSERT INTO blobs VALUES (?, ?, ?, ?)", {1, text, DbBytes{bytes}, emoji});
  ASSERT_TRUE(ins.ok()) << ins.error().message;
  // A short row after a very long one shows that a value's length is taken per row and nothing of
  // the previous row is left over.
  ASSERT_TRUE(db_->InsertPrepared("INSERT INTO blobs VALUES (2, 'short', 'x', '')").ok());

  auto rows = db_->GetAllPrepared("SELECT id, t, b, e, CHAR_LENGTH(e) AS n FROM blobs ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(Text((*rows)[0].at("t")), text);
  EXPECT_EQ(Text((*rows)[0].at("b")), bytes);
  EXPECT_EQ(Text((*rows)[0].at("e")), emoji);
  // Eight characters are "hi", a space, two emoji, a space and "ok". In UTF-8 they take 14 bytes,
  // so a connection using a narrower character set would not give 8.
  EXPECT_EQ(Int((*rows)[0].at("n")), 8) << "the emoji are one character each: utf8mb4 throughout";
  EXPECT_EQ(Text((*rows)[1].at("t")), "short");

  auto one = db_->GetOnePrepared("SELECT b FROM blobs WHERE id = ?", {1});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(Text(**one), bytes);
  auto found = db_->GetOnePrepared("SELECT id FROM blobs WHERE e = ?", {emoji});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Int(**found), 1);
}

// A utf8mb4 column refuses malformed text: text arguments arrive repaired
// (each stray byte a U+FFFD), binary ones as they are.
TEST_F(DatabaseTest, TextArgumentsAreMadeValidUtf8AndBytesAreNot) {
  Exec("CREATE TABLE texts (id INT PRIMARY KEY, t VARCHAR(64) NOT NULL, b VARBINARY(16) NOT NULL)");
  struct Case {
    int id;
    std::string text;
    std::string stored;
  };
  // The replacement is per byte, not per sequence: the cut character in case 3 loses two bytes and
  // gains two marks, the surrogate in case 5 gains three. The literals are split after \xff
  // because a following "b" would be read as another hex digit.
  const std::vector<Case> cases = {
      {1, "plain 你好 😀", "plain 你好 😀"},
      {2, "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {3, "cut \xe4\xb8", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {4, "overlong \xc0\xaf", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {5, "surrogate \xed\xa0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The length is explicit because of the zero in the middle. The same bytes would not survive as
  // a text argument.
  const std::string raw("\xff\x00\xfe", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto ins = db_->InsertPrepared("INSERT INTO texts VALUES (?, ?, ?)", {c.id, c.text, DbBytes{raw}});
    ASSERT_TRUE(ins.ok()) << ins.error().message;
    auto row = db_->GetRowPrepared("SELECT t, b FROM texts WHERE id = ?", {c.id});
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ(Text((**row).at("t")), c.stored);
    EXPECT_EQ(Text((**row).at("b")), raw);
  }
  // A lookup by malformed text finds the repaired row rather than failing.
  auto found = db_->GetOnePrepared("SELECT id FROM texts WHERE t = ?", {std::string("a\xff" "b")});
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(Int(**found), 2);
}

TEST_F(DatabaseTest, ArgumentsNeverBecomeSql) {
  // The value holds quotes, a comment start, a backslash and a question mark. It must come back
  // unchanged, and its "?" must not be counted as a placeholder.
  const std::string evil = "x'); DROP TABLE items; -- \\ \" ?";
  auto id = db_->InsertPrepared("INSERT INTO items (name, note) VALUES (?, ?)", {"n", evil});
  ASSERT_TRUE(id.ok()) << id.error().message;
  auto note = db_->GetOnePrepared("SELECT note FROM items WHERE id = ?", {*id});
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(Text(**note), evil);
  // <=> is equality that also matches NULL with NULL, so a NULL argument is really compared. The
  // only row has a note, hence 0; plain = would give 0 whatever the rows held.
  auto by_null = db_->GetOnePrepared("SELECT COUNT(*) FROM items WHERE note <=> ?", {nullptr});
  ASSERT_TRUE(by_null.ok());
  EXPECT_EQ(Int(**by_null), 0);
}

// Four kinds of failure: bad syntax, an unknown table, a wrong argument count and a duplicate key.
// Server errors carry the server's number; the argument count has its own message in another form.
TEST_F(DatabaseTest, ErrorsAreReturnedAndTheConnectionStays) {
  auto bad = db_->GetAllPrepared("SELEKT 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("Error 1064"), std::string::npos) << bad.error().message;

  auto missing = db_->GetRowPrepared("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("Error 1146 (42S02)"), std::string::npos) << missing.error().message;

  auto count = db_->GetAllPrepared("SELECT ? + ?", {1});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message, "sql: expected 2 arguments, got 1");

  Insert("a", 1);
  auto dup = db_->InsertPrepared("INSERT INTO items (id, name) VALUES (?, ?)", {1, "again"});
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message.find("Duplicate entry"), std::string::npos) << dup.error().message;

  // Statement errors leave the connection in service.
  auto stats = db_->Pool()->Stats();
  // One connection open and idle means that the failed statements gave it back and that none of
  // them made the pool open a second one.
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

// Date and time values are read in the local zone, and the session exchanges
// times with the server in that zone too.
TEST(DatabaseTimeZone, DateTimesReadInTheLocalZone) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv() runs, because the pointer from getenv() may no longer be valid after
  // the variable changes.
  std::string saved = old_tz ? old_tz : "";
  // Has to come before Open(), since the session's zone is expected to match the local one. This
  // zone has no daylight saving time, so the offset is +08:00 all year.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // A destructor restores the variable even when an ASSERT returns early, so later tests in the
  // process keep their zone. The flag tells an unset TZ from an empty one.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had) {
        setenv("TZ", value.c_str(), 1);
      } else {
        unsetenv("TZ");
      }
      tzset();
    }
  } restore{old_tz != nullptr, saved};

  auto opened = tdb->Open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto db = *opened;
  constexpr int64_t kUnix = 1767294245;  // 2026-01-02 03:04:05 in UTC+8

  auto zone = db->GetOnePrepared("SELECT @@session.time_zone");
  ASSERT_TRUE(zone.ok());
  EXPECT_EQ(std::get<std::string>(**zone), "+08:00");

  ASSERT_TRUE(db->Pool()->Exec("CREATE TABLE times (dt DATETIME, ts TIMESTAMP NULL, d DATE)").ok());
  ASSERT_TRUE(
      db->InsertPrepared("INSERT INTO times VALUES (?, FROM_UNIXTIME(?), ?)", {"2026-01-02 03:04:05", kUnix,
                                                                                "2026-01-02"})
          .ok());
  // dt was sent as text and ts was computed by the server from kUnix. A DATETIME has no zone while
  // a TIMESTAMP is converted through the session's zone, so both give kUnix only if client and
  // session use the same offset.
  auto row = db->GetRowPrepared(
      "SELECT dt, ts, d, UNIX_TIMESTAMP(ts) AS ts_unix, FROM_UNIXTIME(?) AS conv, DATE(dt) = ? AS same_day FROM "
      "times",
      {kUnix, "2026-01-02"});
  ASSERT_TRUE(row.ok()) << row.error().message;
  const DbRow& r = **row;
  EXPECT_EQ(r.at("dt"), DbValue{DbTime{kUnix}});
  EXPECT_EQ(r.at("ts"), DbValue{DbTime{kUnix}});
  EXPECT_EQ(r.at("ts_unix"), DbValue{int64_t{kUnix}});
  EXPECT_EQ(r.at("conv"), DbValue{DbTime{kUnix}});
  // A DATE is read as local midnight: kUnix less 3 h 4 min 5 s, or 11045 seconds.
  EXPECT_EQ(r.at("d"), DbValue{DbTime{1767283200}});  // 2026-01-02 00:00 in UTC+8
  EXPECT_EQ(r.at("same_day"), DbValue{int64_t{1}});
  (void)db->Close();
}

}  // namespace
}  // namespace quendal

namespace quendal {
namespace {

class DatabaseScopeTest : public DatabaseTest {
 protected:
  // The server's connection id shows which pooled connection served a call, so equal ids mean the
  // same connection. On failure it returns -1, which the check for a positive id rejects.
  int64_t ConnectionId() {
    auto id = db_->GetOnePrepared("SELECT CONNECTION_ID()");
    EXPECT_TRUE(id.ok() && id->has_value());
    return id.ok() && id->has_value() ? Int(**id) : -1;
  }
  DbPoolStats Stats() { return db_->Pool()->Stats(); }
};

TEST_F(DatabaseScopeTest, AScopeKeepsOneConnectionForItsCallsAndGivesItBack) {
  // Two connections lent out at once, so that the pool could hand out either.
  {
    // Both leases end with the block, which leaves more than one connection for the scope below to
    // choose from.
    auto a = db_->Pool()->Acquire();
    auto b = db_->Pool()->Acquire();
    ASSERT_TRUE(a.ok() && b.ok());
  }
  {
    DbConnectionScope scope;
    const int64_t first = ConnectionId();
    // Written as a relation because the number of open connections does not matter, only that one
    // of them stays lent out between calls.
    EXPECT_EQ(Stats().idle + 1, Stats().open) << "one connection is held by the scope";
    Insert("a", 1);
    {
      DbConnectionScope nested;  // shares the outer lease
      EXPECT_EQ(ConnectionId(), first);
    }
    EXPECT_EQ(ConnectionId(), first) << "the nested scope did not give it back";
    EXPECT_EQ(Stats().idle + 1, Stats().open);

    // A failed statement drops the lease; the next call takes a connection
    // again and works.
    EXPECT_FALSE(db_->GetRowPrepared("SELECT * FROM no_such_table").ok());
    // Equal counts while the scope is still alive mean that it holds nothing at this point. The
    // next call may get another connection, so its id is only checked to be positive, not compared
    // with the first. Session state such as user variables should not be expected to outlast an
    // error.
    EXPECT_EQ(Stats().idle, Stats().open);
    EXPECT_GT(ConnectionId(), 0);
  }
  EXPECT_EQ(Stats().idle, Stats().open) << "the scope's end hands the connection back";
}

}  // namespace
}  // namespace quendal
