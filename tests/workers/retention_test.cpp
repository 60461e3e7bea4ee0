/*
 * Checks the retention run against a test database with a fixed clock. Tests insert visitor events
 * of chosen ages, set the number of days through the saved configuration, and run the purge with
 * dependencies built by Deps. The attachment purge is replaced by a callback, which serves as a
 * probe for the order of the two steps and for overlapping runs.
 */
#include "workers/retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "services/chat_test_env.h"
#include "services/visitors/visitor_events.h"

namespace quendal {
namespace {

using testing::ChatDbTest;

constexpr int64_t kNow = 1'750'000'000;
constexpr int64_t kDay = kRetentionSecondsPerDay;

class RetentionTest : public ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }

  // A failed ASSERT returns from this helper alone; the calling test goes on with the failure
  // recorded.
  void SetRetentionDays(int64_t days) {
    ASSERT_TRUE(UpdateAndSave([days](Config& c) -> Status {
                  c.visitor.events_retention_days = days;
                  return Status::Ok();
                }).ok());
  }
  void Event(int64_t created_at) {
    ASSERT_TRUE(InsertVisitorEvent(db(), {.visitor_id = 1, .site_id = 1, .created_at = created_at}).ok());
  }
  // Oldest first, so expected lists must be written in that order. A failed query records a test
  // failure and gives an empty list.
  std::vector<int64_t> EventTimes() {
    Result<std::vector<DbRow>> rows = QueryVisitorEvents(db(), {.ascending = true, .columns = "e.id, e.created_at"});
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const DbRow& r : *rows) out.push_back(RowInt(r, "created_at"));
    }
    return out;
  }
  // The clock always says kNow, so an event's age is exactly what the test subtracts. Without an
  // argument the attachment callback is an empty function.
  RetentionDeps Deps(std::function<void()> attachments = {}) {
    std::shared_ptr<Database> shared = db_->shared();
    return {.db = [shared] { return shared; }, .now = [] { return kNow; }, .purge_attachments = std::move(attachments)};
  }
};

TEST_F(RetentionTest, EachRunReadsTheRetentionSettingAgain) {
  Event(kNow - 31 * kDay);
  Event(kNow - 29 * kDay);
  Event(kNow - 91 * kDay);
  Event(kNow - 89 * kDay);
  // Not set: 90 days.
  SetRetentionDays(0);
  // With the 90-day default just the 91-day-old event goes; at 30 days the next run takes those of
  // 89 and 31 days and leaves the one of 29.
  EXPECT_EQ(RunVisitorEventRetention(Deps()).count, 1);
  EXPECT_EQ(EventTimes(), (std::vector<int64_t>{kNow - 89 * kDay, kNow - 31 * kDay, kNow - 29 * kDay}));
  // Changed while the process runs: the next run uses it.
  SetRetentionDays(30);
  VisitorEventPurge purge = RunVisitorEventRetention(Deps());
  EXPECT_TRUE(purge.status.ok());
  EXPECT_EQ(purge.count, 2);
  EXPECT_EQ(EventTimes(), (std::vector<int64_t>{kNow - 29 * kDay}));
}

TEST_F(RetentionTest, ARunPurgesEventsThenAttachments) {
  SetRetentionDays(30);
  Event(kNow - 31 * kDay);
  std::vector<std::string> order;
  // The entry holds the number of events left at the moment the callback runs, so a 0 shows that
  // the event purge came first.
  RetentionDeps deps = Deps([&] {
    order.push_back("attachments:" + std::to_string(EventTimes().size()));
  });
  RunRetention(deps);
  EXPECT_EQ(order, std::vector<std::string>{"attachments:0"}) << "the events were gone when attachments ran";
  // Without an attachment purge, events are still purged.
  Event(kNow - 31 * kDay);
  RunRetention(Deps());
  EXPECT_TRUE(EventTimes().empty());
}

TEST_F(RetentionTest, WithoutADatabaseNothingIsPurged) {
  SetRetentionDays(30);
  Event(kNow - 31 * kDay);
  int attachment_runs = 0;
  RetentionDeps deps{.db = [] { return std::shared_ptr<Database>(); },
                     .now = [] { return kNow; },
                     .purge_attachments = [&] { ++attachment_runs; }};
  EXPECT_EQ(RunVisitorEventRetention(deps).count, 0);
  // A null database skips the event purge but not the attachment callback. The count of 1 comes
  // from this call, as the event purge alone does not invoke the callback.
  RunRetention(deps);
  EXPECT_EQ(EventTimes().size(), 1u);
  EXPECT_EQ(attachment_runs, 1) << "the attachment purge checks its own database";
}

TEST_F(RetentionTest, RunsNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  RetentionDeps deps = Deps([&] {
    const int now_inside = ++inside;
    int seen = most.load();
    // Raises most to the highest count seen. A failed exchange reloads seen, and the loop ends
    // once another thread has stored a value at least as high.
    while (now_inside > seen && !most.compare_exchange_weak(seen, now_inside)) {
    }
    // Holds the run inside long enough for the other threads to meet it if runs were not
    // serialised.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
  });
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { RunRetention(deps); });
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace quendal
