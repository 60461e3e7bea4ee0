// Test access to the attachment purge lock: holding it makes every removal
// by id or by age answer kErrAttachmentPurgeBusy, as a run in progress would.
#pragma once

#include <mutex>

namespace quendal {

std::unique_lock<std::mutex> HoldAttachmentPurgeLockForTesting();

}  // namespace quendal
