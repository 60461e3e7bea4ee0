// The process's limit on open descriptors. Every socket, file and database
// connection takes one, so a server whose soft limit stays at the common
// default of 1024 refuses connections long before memory or CPU run short.
//
// Not thread-safe with respect to other changes of the limit; call once at
// start, before the server accepts.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace quendal {

// Soft and hard limits on open descriptors (RLIMIT_NOFILE); a hard limit of
// "unlimited" reads as UINT64_MAX.
struct OpenFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft limit to the hard limit (where the hard limit is
// unlimited, to the kernel's per-process ceiling, fs.nr_open) and gives the
// limits in force afterwards. Fails with the system's text when the limits
// cannot be read; a raise the system refuses leaves the soft limit as it
// was and is not an error.
Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace quendal
