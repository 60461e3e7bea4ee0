// Crash-safe replacement of small state files.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/result.h"

namespace quendal {

// Replaces the file at `path` with `bytes`, so that a crash or a full disk
// leaves either the old or the new contents, never a torn file.
//
// The bytes go to a temporary file in the same directory, created with the
// final permission bits `mode` (exactly, whatever the umask), flushed to disk
// with fsync and renamed over `path`; the directory is then flushed too.
// When `path` is a symbolic link, the file it points to is replaced and the
// link is kept. Only when the rename itself is refused by the system in a way
// that no retry can fix (EBUSY, EXDEV, EPERM: typically a single file
// bind-mounted into a container) does it fall back to rewriting `path` in
// place. The temporary file never survives the call.
//
// Errors name the failing step and the path, e.g. "write /x/config.json: No
// space left on device"; on error the old file is untouched (except in the
// in-place fallback, which is the best that can be done there).
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace quendal
