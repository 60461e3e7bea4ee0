// The IM alert pipeline: after each visitor message it decides whether the
// site's ready channels (DingTalk, Feishu/Lark, Telegram) are alerted, when,
// and with what, sends, and records one event per send.
//
//   - the first message of a session is alerted at once on every ready
//     channel, once per session;
//   - later messages are merged per session and channel into one alert
//     after the channel's merge window, spaced by its cooldown (a channel
//     without a window sends at once or drops the message in its cooldown);
//   - nothing goes out while the session is closed, while the person
//     responsible for it (its agent, else the site owner) has an agent
//     console open, or while the session is snoozed. The check runs when a
//     message arrives and again right before a send.
//
// Work runs on the pipeline's own threads: NotifyVisitorMessage only puts a
// job on a bounded queue and returns, so a slow or dead IM service never
// holds the message path. A full queue, or a full table of pending merges,
// drops the alert (logged); memory stays bounded whatever the services do.
// The senders' own time limits end every send.
//
// Thread-safety: every public function may be called from any thread. One
// lock (the merge lock) guards the pending merges and the last-sent table,
// held only to read or change them, never during a query or a send.
// Errors: none reach the caller; a database that is not open, a read error
// or a missing row ends the work silently, send errors become event rows.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "infra/db/database.h"
#include "platform/work_queue.h"
#include "infra/ws/hub.h"
#include "services/alerts/im_senders.h"

namespace quendal {

// Threads that gather rows and send.
inline constexpr std::size_t kAlertWorkers = 4;
// Jobs (messages to route, merges due) waiting for a worker.
inline constexpr std::size_t kAlertQueueJobs = 2048;
// Sessions and channels with a merge pending.
inline constexpr std::size_t kAlertPendingMerges = 10000;
// Entries of the last-sent table before it is swept of stale ones.
inline constexpr std::size_t kAlertLastSentSweep = 4096;
// The deep links' button on the alerts.
inline constexpr std::string_view kAlertButtonTitle = "打开会话";

struct AlertPipelineDeps {
  // The open database, null while there is none. Read for every job.
  std::function<std::shared_ptr<Database>()> database;
  Hub& hub;
  std::function<int64_t()> now;  // Unix seconds
  // The environment of a send made now (CurrentIMSendEnv in the server).
  std::function<IMSendEnv()> send_env;
  // The length of one second of merge delay; tests shorten it.
  std::chrono::milliseconds merge_second{1000};
};

// The wait before a merged alert goes out, in seconds: the merge window;
// the rest of the cooldown instead when the channel was alerted (`last`
// above 0) and that rest is longer; at least 1.
int64_t MergeDelaySeconds(int64_t merge_window, int64_t cooldown, int64_t last, int64_t now);

// The name an alert gives a visitor: the trimmed name, else "访客 " and the
// first 8 characters of a longer token, else "访客".
std::string AlertVisitorLabel(std::string_view name, std::string_view visitor_token);

class AlertPipeline {
 public:
  explicit AlertPipeline(AlertPipelineDeps deps);
  // Stops the threads; pending merges and queued jobs are dropped.
  ~AlertPipeline();
  AlertPipeline(const AlertPipeline&) = delete;
  AlertPipeline& operator=(const AlertPipeline&) = delete;

  // A visitor message was stored (`is_new_session`: it opened the session).
  // Returns at once.
  void NotifyVisitorMessage(int64_t session_id, std::string text, bool is_new_session);
  // The same for a message on a site whose notify settings are
  // `notify_config` as stored: with no channel ready there is nothing to
  // alert, and no job is queued.
  void NotifyVisitorMessage(int64_t session_id, std::string text, bool is_new_session, std::string_view notify_config);

  // Returns when no job is queued or running and no merge is pending
  // (tests).
  void WaitIdleForTesting();
  std::size_t LastSentSizeForTesting();
  std::size_t QueuedJobsForTesting();
  // Puts an entry into the last-sent table as if channel had been alerted
  // at `at` (tests).
  void SetLastSentForTesting(int64_t session_id, std::string_view channel, int64_t at);

 private:
  struct Bucket {
    int64_t count = 0;
    std::string snippet;
    uint64_t snippet_seq = 0;  // arrival order of the message quoted
  };
  struct Job {
    int64_t session_id = 0;
    std::string text{};
    bool is_new_session = false;
    std::string flush_channel{};  // set: a merge is due on this channel
    uint64_t seq = 0;             // arrival order; jobs may finish out of it
  };

  bool Enqueue(Job job);
  void Run(const Job& job);
  void TimerLoop();
  void Route(Database& db, const Job& job);
  void EnqueueChannel(Database& db, const Job& job, std::string_view channel, int64_t merge_window, int64_t cooldown,
                      int64_t row_last_notify);
  void Flush(Database& db, int64_t session_id, const std::string& channel);
  // False only for a new-session alert on every channel that finds the
  // session announced by another delivery meanwhile: the message is then
  // merged like any later one.
  bool Deliver(Database& db, int64_t session_id, const std::string& text, int64_t merged_count, bool is_new_session,
               std::string_view channel);
  int64_t LastSent(int64_t session_id, std::string_view channel);
  void SetLastSent(int64_t session_id, std::string_view channel, int64_t at);
  void ForgetSession(int64_t session_id);
  void SweepLastSentLocked(int64_t now);

  AlertPipelineDeps deps_;
  std::atomic<uint64_t> next_seq_ = 0;

  std::mutex merge_mu_;  // the merge lock
  bool stopping_ = false;  // under merge_mu_: the timer ends
  std::condition_variable timer_cv_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::multimap<std::chrono::steady_clock::time_point, std::string> due_;  // flush times of buckets_
  std::unordered_map<std::string, int64_t> last_sent_;
  int64_t last_sweep_ = 0;

  WorkQueue<Job> jobs_;  // after the maps its jobs use, so its threads end first
  std::thread timer_;
};

}  // namespace quendal
