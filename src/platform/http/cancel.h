// A cancellation flag shared between the one who may cancel (another thread,
// or the server when a browser goes away) and the work that checks it.
#pragma once

#include <atomic>
#include <memory>

namespace quendal {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void Cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool cancelled() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;  // copies share one flag
};

}  // namespace quendal
