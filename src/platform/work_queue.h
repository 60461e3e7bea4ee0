// A bounded queue of jobs and the fixed set of threads that run them, for
// work that must never hold up its caller (alerts, webhooks, page views):
// Push hands a job over and returns at once; when the queue is full the job
// is refused, so a slow consumer can neither block the caller nor grow
// memory without bound.
//
// Thread-safety: Push, Size and WaitIdle may be called from any thread. The
// run function is called on the queue's own threads, one job at a time per
// thread; an exception it throws is logged with the queue's name and the
// thread goes on with the next job.
//
// Errors: a thread that cannot be started leaves the queue with fewer
// threads; with none at all every Push is refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace quendal {

inline constexpr std::chrono::seconds kDropReportInterval{10};

template <class Job>
class WorkQueue {
 public:
  struct Options {
    std::size_t threads = 1;
    std::size_t capacity = 1024;  // jobs waiting at most; running ones do not count
    std::string name = "work";    // in the log lines of failed jobs
  };

  WorkQueue(Options options, std::function<void(Job&)> run) : options_(std::move(options)), run_(std::move(run)) {
    for (std::size_t i = 0; i < options_.threads; ++i) {
      try {
        threads_.emplace_back([this] { Loop(); });
      } catch (const std::system_error& e) {
        log::Info("[" + options_.name + "] no worker thread: " + e.what());
        break;
      }
    }
  }

  // Drops the jobs still queued and waits for the running ones.
  ~WorkQueue() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the job; false (the job dropped) when the queue is full, stopping
  // or without threads.
  bool Push(Job job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || threads_.empty() || queue_.size() >= options_.capacity) {
        ++dropped_;
        return false;
      }
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

  // The jobs dropped since the last report, once kDropReportInterval has
  // passed since it, else 0: a full queue is logged now and then, not once
  // a job.
  std::size_t TakeDropReport() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (dropped_ == 0 || now - last_drop_report_ < kDropReportInterval) return 0;
    last_drop_report_ = now;
    return std::exchange(dropped_, 0);
  }

  // Jobs waiting (not those running).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Returns once no job is queued or running.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  }

 private:
  void Loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      try {
        run_(job);
      } catch (const std::exception& e) {
        log::Info("[" + options_.name + "] job failed: " + e.what());
      }
      {
        std::lock_guard lock(mu_);
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
      }
    }
  }

  const Options options_;
  const std::function<void(Job&)> run_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
  std::size_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_drop_report_{};
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once everything above exists
};

}  // namespace quendal
