/*
 * Records page events through a bounded queue and checks which of them reach a real database.
 * Record only queues an event and reports whether there was room; a worker thread does the insert
 * later. Tests therefore call Drain, or destroy the recorder, before they count rows. To fill the
 * queue predictably, a wrapper database stops the worker inside its first insert until the test
 * lets it go on.
 */
#include "services/visitors/page_event_recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/db/row_reader.h"
#include "services/account_test_env.h"

namespace quendal {
namespace {

using testing::AccountDb;

// A real database whose inserts wait until the test opens the gate.
class GatedDatabase : public Database {
 public:
  explicit GatedDatabase(std::shared_ptr<Database> inner) : inner_(std::move(inner)) {}
  void Open() {
    {
      std::lock_guard lock(mu_);
      // Never set back to false, so once the gate is open later inserts pass without waiting.
      open_ = true;
    }
    cv_.notify_all();
  }
  // Leaves the wrapped database open, since the test still counts rows through it.
  Status Close() override { return Status::Ok(); }
  Result<int64_t> DeletePrepared(std::string_view sql, const DbArgs& a) override { return inner_->DeletePrepared(sql, a); }
  Result<std::vector<DbRow>> GetAllPrepared(std::string_view sql, const DbArgs& a) override {
    return inner_->GetAllPrepared(sql, a);
  }
  std::shared_ptr<DbPool> Pool() override { return inner_->Pool(); }
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view sql, const DbArgs& a) override {
    return inner_->GetOnePrepared(sql, a);
  }
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view sql, const DbArgs& a) override {
    return inner_->GetRowPrepared(sql, a);
  }
  // Returns once an insert waits at the gate.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    // entered_ stays true after the first insert, so this also returns if the worker got there
    // before the test began to wait.
    cv_.wait(lock, [this] { return entered_; });
  }
  Result<int64_t> InsertPrepared(std::string_view sql, const DbArgs& a) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    // Test and worker wait on the same condition variable for different flags, so all waiters are
    // woken and each checks its own.
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    // The real insert runs without the mutex, which guards just the two flags.
    lock.unlock();
    return inner_->InsertPrepared(sql, a);
  }
  Result<int64_t> UpdatePrepared(std::string_view sql, const DbArgs& a) override { return inner_->UpdatePrepared(sql, a); }

 private:
  std::shared_ptr<Database> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

// Both the URL and the time grow with n, so rows sorted by time show the order of recording:
// Page(39) has time 1039.
VisitorEvent Page(int n) {
  return {.visitor_id = 7, .site_id = 3, .url = "https://shop.test/" + std::to_string(n), .created_at = 1000 + n};
}

TEST(PageEventRecorder, StoresEveryEventInOrderOffTheCallersThread) {
  std::unique_ptr<AccountDb> db;
  QUENDAL_ACCOUNT_DB_OR_SKIP(db, false);
  std::shared_ptr<Database> shared = db->shared();
  PageEventRecorder recorder([shared] { return shared; });
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(recorder.Record(Page(i)));
  recorder.Drain();
  Result<std::vector<DbRow>> rows = QueryVisitorEvents(db->db(), {.visitor_id = 7, .ascending = true});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 40u);
  EXPECT_EQ(RowText(rows->front(), "url"), "https://shop.test/0");
  EXPECT_EQ(RowText(rows->back(), "url"), "https://shop.test/39");
  EXPECT_EQ(recorder.dropped(), 0);
}

TEST(PageEventRecorder, AFullQueueDropsTheEventInsteadOfWaiting) {
  std::unique_ptr<AccountDb> db;
  QUENDAL_ACCOUNT_DB_OR_SKIP(db, false);
  auto gated = std::make_shared<GatedDatabase>(db->shared());
  {
    PageEventRecorder recorder([gated] { return gated; }, 2);
    ASSERT_TRUE(recorder.Record(Page(0)));
    gated->WaitEntered();  // the worker holds the first event at the closed gate
    // With event 0 out of the queue, events 1 and 2 fill its two places and event 3 is refused.
    // Without the wait above, event 0 might still occupy a place and event 2 would be dropped
    // instead.
    EXPECT_TRUE(recorder.Record(Page(1)));
    EXPECT_TRUE(recorder.Record(Page(2)));
    EXPECT_FALSE(recorder.Record(Page(3))) << "the queue is full: dropped, not waited for";
    EXPECT_EQ(recorder.dropped(), 1);
    // Has to come before Drain, which would otherwise wait for an insert that cannot finish.
    gated->Open();
    recorder.Drain();
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM qd_visitor_events"), 3);
  }
  // Without a database the event is dropped, not kept.
  PageEventRecorder none([] { return std::shared_ptr<Database>(); });
  // True means only that the event was queued. The missing database is noticed by the worker, so
  // the loss shows in dropped() after draining.
  EXPECT_TRUE(none.Record(Page(9)));
  none.Drain();
  EXPECT_EQ(none.dropped(), 1);
}

TEST(PageEventRecorder, EventsStillQueuedAreStoredBeforeItStops) {
  std::unique_ptr<AccountDb> db;
  QUENDAL_ACCOUNT_DB_OR_SKIP(db, false);
  std::shared_ptr<Database> shared = db->shared();
  {
    // No Drain here: leaving the block destroys the recorder, and that must store whatever is
    // still queued before the count below.
    PageEventRecorder recorder([shared] { return shared; });
    for (int i = 0; i < 25; ++i) recorder.Record(Page(i));
  }
  EXPECT_EQ(db->Count("SELECT COUNT(*) FROM qd_visitor_events"), 25);
}

}  // namespace
}  // namespace quendal
