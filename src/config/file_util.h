// Small file helpers of the configuration layer.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/result.h"

namespace quendal {

// The whole file. Errors: "open <path>: ...", "read <path>: ..." (a
// directory in place of the file gives "read <path>: Is a directory").
Result<std::string> ReadWholeFile(const std::string& path);

// The file's bytes, or nullopt when it does not exist or cannot be read.
std::optional<std::string> ReadFileIfPresent(const std::string& path);

// Creates `path` and its missing parents with `mode`.
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace quendal
