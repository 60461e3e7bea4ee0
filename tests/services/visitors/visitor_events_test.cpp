/*
 * Tests the storage of visitor page events, which is spread over one main table and monthly tables
 * named by a six-digit year and month. The fixture fixes the time zone first, then opens a
 * database, and its helpers fill monthly tables directly and the main table through the normal
 * insert. Each helper row carries its table and time in the url, so a merged read can be checked
 * by the order of its urls. The tests cover table creation, name checks, reads over a range,
 * purging, the administrators' listing, and the size and month-end helpers, which need no
 * database.
 */
#include "services/visitors/visitor_events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "infra/db/row_reader.h"
#include "services/account_test_env.h"
#include "services/chat_test_env.h"
#include "support/scoped_time_zone.h"

namespace quendal {
namespace {

using testing::AccountDb;

using testing::kEastOfUtcZone;
using testing::ScopedTimeZone;

// The result depends on the time zone in force at the call, set here by the fixture's zone_ or by
// a ScopedTimeZone in the test.
int64_t LocalDay(int year, int month, int day, int hour = 0) { return testing::LocalTime(year, month, day, hour); }

// Passes every statement to a real database, except that a statement
// containing `fail_on` fails.
class FailOnDatabase : public Database {
 public:
  // The inner database is held by reference and has to outlive this object.
  FailOnDatabase(Database& inner, std::string fail_on) : inner_(inner), fail_on_(std::move(fail_on)) {}
  // Leaves the inner database open, since the fixture owns it and still reads from it after the
  // failing call.
  Status Close() override { return Status::Ok(); }
  // The check for fail_on_ is made here; the other methods forward unchanged. It catches a purge's
  // DROP TABLE because the purge sends that statement through DeletePrepared.
  Result<int64_t> DeletePrepared(std::string_view sql, const DbArgs& a) override {
    if (Hit(sql)) return Error{"deliberate failure"};
    return inner_.DeletePrepared(sql, a);
  }
  Result<std::vector<DbRow>> GetAllPrepared(std::string_view sql, const DbArgs& a) override {
    return inner_.GetAllPrepared(sql, a);
  }
  std::shared_ptr<DbPool> Pool() override { return inner_.Pool(); }
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view sql, const DbArgs& a) override {
    return inner_.GetOnePrepared(sql, a);
  }
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view sql, const DbArgs& a) override {
    return inner_.GetRowPrepared(sql, a);
  }
  Result<int64_t> InsertPrepared(std::string_view sql, const DbArgs& a) override { return inner_.InsertPrepared(sql, a); }
  Result<int64_t> UpdatePrepared(std::string_view sql, const DbArgs& a) override { return inner_.UpdatePrepared(sql, a); }

 private:
  // A plain substring search, so fail_on_ must match the statement's text exactly, including
  // letter case and spacing. An empty fail_on_ would match every statement.
  bool Hit(std::string_view sql) const { return sql.find(fail_on_) != std::string_view::npos; }
  Database& inner_;
  std::string fail_on_;
};

class VisitorEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
    db_ = AccountDb::Create(false);
    ASSERT_NE(db_, nullptr);
    // The listing test compares translated month labels, so the language packs have to be loaded
    // before its body runs.
    ASSERT_NO_FATAL_FAILURE(testing::UseShippedLanguagePacks());
  }
  void TearDown() override {
    // Resetting an empty pointer does nothing, so this also holds after a skipped SetUp.
    db_.reset();
    ResetLocalesForTesting();
  }

  Database& db() { return db_->db(); }

  // A monthly table with one event per time, of visitor 7 and site 3.
  void Monthly(const std::string& key, const std::vector<int64_t>& times) {
    const std::string table = std::string(kVisitorEventTable) + "_" + key;
    // The table is created before the loop, so an empty list of times still leaves an empty table,
    // which the listing test needs for November.
    ASSERT_TRUE(EnsureVisitorEventTable(db(), table).ok());
    for (int64_t t : times) {
      // Inserts straight into the named table, so a row's time need not lie in the table's month.
      // The url names the source: time 100 in table 202503 gives "qd_visitor_events_202503@100".
      ASSERT_TRUE(db().InsertPrepared("INSERT INTO " + table +
                                          " (visitor_id, site_id, url, created_at) VALUES (7, 3, ?, ?)",
                                      {table + "@" + std::to_string(t), t})
                      .ok());
    }
  }
  // Goes through InsertVisitorEvent, which creates the main table on its first use. An empty list
  // therefore creates nothing, unlike Monthly.
  void Main(const std::vector<int64_t>& times, int64_t visitor = 7, int64_t site = 3) {
    for (int64_t t : times) {
      VisitorEvent e{.visitor_id = visitor, .site_id = site, .url = "main@" + std::to_string(t), .created_at = t};
      ASSERT_TRUE(InsertVisitorEvent(db(), e).ok());
    }
  }
  // Keeps the order of the rows, which the tests compare. A failed query is recorded as a test
  // failure and gives an empty list, so the caller can go on without touching a missing value.
  std::vector<std::string> Urls(const Result<std::vector<DbRow>>& rows) {
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const DbRow& r : *rows) out.push_back(RowText(r, "url"));
    }
    return out;
  }
  std::vector<std::string> Tables() {
    Result<std::vector<std::string>> t = ListVisitorEventTables(db());
    EXPECT_TRUE(t.ok()) << t.error().message;
    return t.ok() ? *t : std::vector<std::string>{};
  }

  ScopedTimeZone zone_{kEastOfUtcZone};  // first in, last out: the database's connections take its offset
  std::unique_ptr<AccountDb> db_;
};

TEST_F(VisitorEventsTest, WithNoTableEveryReadIsEmptyAndNotAnError) {
  Result<std::vector<DbRow>> rows = QueryVisitorEvents(db(), {.visitor_id = 7, .limit = 10});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(Tables().empty());
  Result<std::vector<VisitorEventTableMeta>> meta = ListVisitorEventTableMeta(db());
  ASSERT_TRUE(meta.ok()) << meta.error().message;
  EXPECT_TRUE(meta->empty());
  // With no table to trim or drop, the purge has nothing to count.
  EXPECT_EQ(PurgeVisitorEventsBefore(db(), LocalDay(2025, 5, 15)).count, 0);
}

TEST_F(VisitorEventsTest, TheFirstInsertCreatesTheTableAsDeclared) {
  ASSERT_TRUE(InsertVisitorEvent(db(), {.visitor_id = 7, .site_id = 3, .event_type = "  ", .url = "https://a.test/",
                                        .title = "A", .duration_sec = 4, .created_at = 1000})
                  .ok());
  // No url, title or duration is given here, and the blanks around the type must be trimmed before
  // it is stored.
  ASSERT_TRUE(InsertVisitorEvent(db(), {.visitor_id = 7, .site_id = 3, .event_type = " click ", .created_at = 1001})
                  .ok());
  // Oldest first puts the row of time 1000 at index 0; the default order is newest first.
  Result<std::vector<DbRow>> rows = QueryVisitorEvents(db(), {.visitor_id = 7, .ascending = true});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(RowText((*rows)[0], "event_type"), "page_view") << "a blank type is a page view";
  EXPECT_EQ(RowText((*rows)[0], "title"), "A");
  EXPECT_EQ(RowInt((*rows)[0], "duration_sec"), 4);
  EXPECT_EQ(RowText((*rows)[1], "event_type"), "click");

  // The server prints its own form of the definition, with backquoted names and no blank after the
  // commas, so the fragments below are spelled that way.
  Result<std::vector<DbRow>> ddl = db().GetAllPrepared("SHOW CREATE TABLE qd_visitor_events");
  ASSERT_TRUE(ddl.ok() && ddl->size() == 1);
  const std::string text = RowText(ddl->front(), "Create Table");
  for (const char* part : {"KEY `idx_site_created` (`site_id`,`created_at`)",
                           "KEY `idx_visitor_created` (`visitor_id`,`created_at`)",
                           "`event_type` varchar(32) NOT NULL DEFAULT 'page_view'", "COMMENT='访客浏览轨迹分表'",
                           "ENGINE=InnoDB"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST_F(VisitorEventsTest, OnlyEventTableNamesReachAStatement) {
  struct Case {
    const char* name;
    bool valid;
  };
  // A table name cannot be bound as a statement argument and has to be joined into the SQL text,
  // so the whole name must match: the exact lower-case base name, alone or followed by an
  // underscore and exactly six digits.
  for (const Case& c : std::vector<Case>{{"qd_visitor_events", true},
                                         {"qd_visitor_events_202503", true},
                                         {"qd_visitor_events_2025", false},
                                         {"qd_visitor_events_2025033", false},
                                         {"qd_visitor_events_20250a", false},
                                         {"qd_visitor_events_202503;DROP TABLE qd_users", false},
                                         {"QD_VISITOR_EVENTS", false},
                                         {"qd_users", false}}) {
    EXPECT_EQ(IsVisitorEventTableName(c.name), c.valid) << c.name;
    // The message tells how far the call got: the database's own message means a statement was
    // sent, while the invalid-table message means the name was refused first.
    testing::FailingDatabase refusing;  // any statement would fail with its own message
    Status st = EnsureVisitorEventTable(refusing, c.name);
    if (c.valid) {
      EXPECT_EQ(st.error().message, testing::FailingDatabase::kMessage) << c.name;
    } else {
      EXPECT_EQ(st.error().message, std::string("invalid visitor event table: ") + c.name);
    }
  }
}

TEST_F(VisitorEventsTest, ReadsMergeTheMainAndTheMonthlyTablesOfTheRange) {
  // The times sit near month borders on purpose. In UTC+8, 1 March 01:00 is 28 February 17:00 in
  // UTC, so months worked out in UTC would choose the wrong table.
  const int64_t feb = LocalDay(2025, 2, 10), mar = LocalDay(2025, 3, 1, 1), apr = LocalDay(2025, 4, 30, 23);
  ASSERT_NO_FATAL_FAILURE(Monthly("202502", {feb}));
  ASSERT_NO_FATAL_FAILURE(Monthly("202503", {mar}));
  ASSERT_NO_FATAL_FAILURE(Monthly("202504", {apr}));
  ASSERT_NO_FATAL_FAILURE(Main({mar + 60, apr + 60}));
  ASSERT_NO_FATAL_FAILURE(Main({mar + 30}, 8, 3));  // another visitor

  const std::string t2 = "qd_visitor_events_202502@" + std::to_string(feb);
  const std::string t3 = "qd_visitor_events_202503@" + std::to_string(mar);
  const std::string t4 = "qd_visitor_events_202504@" + std::to_string(apr);
  const std::string m3 = "main@" + std::to_string(mar + 60), m4 = "main@" + std::to_string(apr + 60);

  EXPECT_EQ(Tables(), (std::vector<std::string>{"qd_visitor_events", "qd_visitor_events_202502",
                                                "qd_visitor_events_202503", "qd_visitor_events_202504"}));
  // Newest first across all tables: the main and monthly rows alternate, so joining the tables one
  // after another without a common sort would give another order.
  EXPECT_EQ(Urls(QueryVisitorEvents(db(), {.visitor_id = 7})), (std::vector<std::string>{m4, t4, m3, t3, t2}));
  // Offset and limit apply to the merged list: skipping m4 leaves t4 and m3. Applied to each table
  // separately, the offset would drop the single row of every monthly table.
  EXPECT_EQ(Urls(QueryVisitorEvents(db(), {.visitor_id = 7, .limit = 2, .offset = 1})),
            (std::vector<std::string>{t4, m3}));
  EXPECT_EQ(Urls(QueryVisitorEvents(db(), {.visitor_id = 7, .offset = 5})).size(), 5u)
      << "an offset without a limit is ignored";
  // The limit is taken after sorting in the asked direction, so these are the two oldest rows, not
  // the two newest reversed.
  EXPECT_EQ(Urls(QueryVisitorEvents(db(), {.visitor_id = 7, .limit = 2, .ascending = true})),
            (std::vector<std::string>{t2, t3}));
  // Since March and no end: the main table and March up to the current month.
  Result<std::vector<std::string>> range = VisitorEventTablesForRange(db(), LocalDay(2025, 3, 15), 0, 0);
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(*range, (std::vector<std::string>{"qd_visitor_events", "qd_visitor_events_202503",
                                              "qd_visitor_events_202504"}));
  // The bounds are inclusive and also test each row.
  EXPECT_EQ(Urls(QueryVisitorEvents(db(), {.visitor_id = 7, .since = mar, .until = apr})),
            (std::vector<std::string>{t4, m3, t3}));
  // Without a visitor filter the rows of visitors 7 and 8 both count: mar and mar + 30 lie in the
  // range, mar + 60 does not.
  EXPECT_EQ(Urls(QueryVisitorEvents(db(), {.site_id = 3, .since = mar, .until = mar + 30})).size(), 2u);
  // A month is a local month: 1 March 01:00 in UTC+8 is still February in UTC.
  EXPECT_EQ(VisitorEventTableForUnix(mar, 0), "qd_visitor_events_202503");
  // A first time of 0 falls back to the second argument.
  EXPECT_EQ(VisitorEventTableForUnix(0, mar), "qd_visitor_events_202503");
}

TEST_F(VisitorEventsTest, PurgeDropsWholeMonthsAndTrimsTheRest) {
  // Midnight at the start of 15 May. March and April end before it and can go whole, May contains
  // it and is trimmed by row, and June begins after it.
  const int64_t cutoff = LocalDay(2025, 5, 15);
  ASSERT_NO_FATAL_FAILURE(Monthly("202503", {LocalDay(2025, 3, 5)}));
  // One hour before the end of April, and still in the past of the cutoff, so the whole table may
  // be dropped.
  ASSERT_NO_FATAL_FAILURE(Monthly("202504", {LocalDay(2025, 4, 30, 23)}));
  ASSERT_NO_FATAL_FAILURE(Monthly("202505", {LocalDay(2025, 5, 14), LocalDay(2025, 5, 15), LocalDay(2025, 5, 20)}));
  ASSERT_NO_FATAL_FAILURE(Monthly("202506", {LocalDay(2025, 6, 2)}));
  ASSERT_NO_FATAL_FAILURE(Monthly("202513", {LocalDay(2024, 1, 1)}));  // no month: left alone
  // Two rows lie before the cutoff, one of them by a single second, and two lie at or after it.
  ASSERT_NO_FATAL_FAILURE(Main({LocalDay(2025, 1, 1), cutoff - 1, cutoff, LocalDay(2025, 7, 1)}));

  // A cutoff of 0 means no purge: all six tables and the four main rows stay.
  VisitorEventPurge none = PurgeVisitorEventsBefore(db(), 0);
  EXPECT_TRUE(none.status.ok());
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(Tables().size(), 6u);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_visitor_events"), 4);

  VisitorEventPurge purge = PurgeVisitorEventsBefore(db(), cutoff);
  ASSERT_TRUE(purge.status.ok()) << purge.status.error().message;
  EXPECT_EQ(purge.count, 2 /* main rows */ + 2 /* tables dropped */ + 1 /* May row */);
  EXPECT_EQ(Tables(), (std::vector<std::string>{"qd_visitor_events", "qd_visitor_events_202505",
                                                "qd_visitor_events_202506", "qd_visitor_events_202513"}));
  // The row at the cutoff and the one of 1 July remain. The main table is trimmed by row and stays
  // in place.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_visitor_events"), 2);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_visitor_events_202505"), 2) << "the cutoff itself stays";
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_visitor_events_202506"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_visitor_events_202513"), 1);
}

TEST_F(VisitorEventsTest, TheFirstErrorStopsThePurgeWithTheCountSoFar) {
  const int64_t cutoff = LocalDay(2025, 5, 15);
  ASSERT_NO_FATAL_FAILURE(Main({LocalDay(2025, 1, 1), LocalDay(2025, 2, 1)}));
  ASSERT_NO_FATAL_FAILURE(Monthly("202503", {LocalDay(2025, 3, 5)}));
  ASSERT_NO_FATAL_FAILURE(Monthly("202504", {LocalDay(2025, 4, 5)}));
  // The tables are handled in order, the main one first and then the months from the oldest. The
  // failure in April therefore comes after two deleted rows and the dropped March table, which
  // gives the count of 3.
  FailOnDatabase failing(db(), "DROP TABLE IF EXISTS qd_visitor_events_202504");
  VisitorEventPurge purge = PurgeVisitorEventsBefore(failing, cutoff);
  ASSERT_FALSE(purge.status.ok());
  EXPECT_EQ(purge.status.error().message, "deliberate failure");
  EXPECT_EQ(purge.count, 3) << "two rows of the main table and the March table";
  // Read through the real database, not the failing one. What was removed before the error stays
  // removed, and the main table is still listed though its rows are gone.
  EXPECT_EQ(Tables(), (std::vector<std::string>{"qd_visitor_events", "qd_visitor_events_202504"}));
}

TEST_F(VisitorEventsTest, TheAdministratorsListingNewestMonthFirstAndTheMainTableLast) {
  // The month comes from the table's name, not from these times. They are out of order so that the
  // smallest and largest have to be searched for, not taken from the first and last row.
  ASSERT_NO_FATAL_FAILURE(Monthly("202503", {100, 300, 200}));
  ASSERT_NO_FATAL_FAILURE(Monthly("202511", {}));
  ASSERT_NO_FATAL_FAILURE(Main({50, 60}));
  Result<std::vector<VisitorEventTableMeta>> meta = ListVisitorEventTableMeta(db());
  ASSERT_TRUE(meta.ok()) << meta.error().message;
  ASSERT_EQ(meta->size(), 3u);
  const VisitorEventTableMeta& nov = (*meta)[0];
  const VisitorEventTableMeta& mar = (*meta)[1];
  const VisitorEventTableMeta& main = (*meta)[2];
  EXPECT_EQ(nov.table_name, "qd_visitor_events_202511");
  EXPECT_EQ(nov.month_key, "202511");
  // An empty table has no smallest or largest time, and 0 stands for both.
  EXPECT_EQ(nov.min_created_at, 0);
  EXPECT_EQ(nov.max_created_at, 0);
  EXPECT_FALSE(nov.is_legacy || nov.is_current_month || nov.can_drop);
  EXPECT_EQ(mar.row_count, 3);
  EXPECT_EQ(mar.min_created_at, 100);
  EXPECT_EQ(mar.max_created_at, 300);
  EXPECT_GT(mar.data_size, 0);
  EXPECT_EQ(mar.data_size_label, FormatEventBytes(mar.data_size));
  EXPECT_EQ(main.table_name, "qd_visitor_events");
  EXPECT_EQ(main.month_key, "legacy");
  EXPECT_EQ(main.row_count, 2);
  // The main table counts as legacy and as current at once, since new events are still written to
  // it, and it is not offered for dropping.
  EXPECT_TRUE(main.is_legacy && main.is_current_month);
  EXPECT_FALSE(main.can_drop);
  EXPECT_FALSE(main.month_label.empty());
  EXPECT_NE(main.month_label, "admin.vet.month_legacy_label") << "the label is translated";
  EXPECT_NE(mar.month_label.find("2025"), std::string::npos) << mar.month_label;
  EXPECT_NE(mar.month_label.find('3'), std::string::npos) << mar.month_label;
  EXPECT_EQ(mar.month_label.find("03"), std::string::npos) << "no leading zero: " << mar.month_label;
}

TEST(VisitorEventFormats, SizeLabels) {
  struct Case {
    int64_t bytes;
    const char* label;
  };
  // The 64-bit type is needed because a shift by 40 does not fit a 32-bit int.
  const int64_t tb = int64_t{1} << 40;
  // The unit is chosen before rounding: 1048575 is below 1 MB, so it stays in KB, and 1023.999
  // rounds to 1024.0. TB is the largest unit, so 5 * 1024 TB prints as 5120.0 TB. Negative sizes
  // print as zero.
  for (const Case& c : std::vector<Case>{{-5, "0 B"},
                                         {0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1536, "1.5 KB"},
                                         {1048576, "1.0 MB"},
                                         {1048575, "1024.0 KB"},
                                         {3 * (int64_t{1} << 30), "3.0 GB"},
                                         {5 * tb * 1024, "5120.0 TB"}}) {
    EXPECT_EQ(FormatEventBytes(c.bytes), c.label) << c.bytes;
  }
}

TEST(VisitorEventFormats, MonthEnds) {
  // These tests have no fixture, so the zone is set here, before any local time is worked out.
  ScopedTimeZone zone(kEastOfUtcZone);
  Result<int64_t> may = EventMonthEndUnix("202505");
  ASSERT_TRUE(may.ok());
  // The end is the last second inside the month, one before the next month's midnight. December
  // checks the step into the next year.
  EXPECT_EQ(*may, LocalDay(2025, 6, 1) - 1);
  Result<int64_t> dec = EventMonthEndUnix("202412");
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, LocalDay(2025, 1, 1) - 1);
  struct Bad {
    const char* key;
    const char* error;  // the message begins so
  };
  // A wrong length or a character that is no digit makes a bad key, while six digits with a month
  // outside 1 to 12 make a bad month.
  for (const Bad& b : std::vector<Bad>{{"20255", "bad month key"},
                                       {"2025050", "bad month key"},
                                       {"20a505", "bad month key"},
                                       {"202513", "bad month"},
                                       {"202500", "bad month"}}) {
    Result<int64_t> end = EventMonthEndUnix(b.key);
    ASSERT_FALSE(end.ok()) << b.key;
    // rfind with position 0 looks only at the start of the text, so the message may go on after
    // the expected words.
    EXPECT_EQ(end.error().message.rfind(b.error, 0), 0u) << b.key << ": " << end.error().message;
  }
}

}  // namespace
}  // namespace quendal
