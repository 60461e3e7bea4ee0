// Test hooks of the update-package download.
#pragma once

#include <chrono>

namespace quendal {

// Forgets the record, the running flag and the restored flag, as at a
// process start (a running download must have ended).
void ResetOTADownloadForTesting();
// The unit of the pause between attempts (the n-th pause lasts n units).
void SetOTARetryPauseForTesting(std::chrono::milliseconds unit);
// True while a background download task has not yet ended.
bool OTADownloadRunningForTesting();

}  // namespace quendal
