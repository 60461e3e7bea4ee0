// File-system walks over a language pack directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quendal {

// True when the name's extension (from its last ".") is ".json" in any
// letter case.
bool HasJSONExtension(std::string_view name);

// True when `dir` holds, at any depth, an entry that is not a directory
// with a ".json" extension; false when it cannot be read. Symbolic links
// are not followed into directories.
bool DirHoldsJSONFile(const std::string& dir);

// The relative paths ("/" separated) of every such entry under `dir`, in no
// particular order. Fails on any walk error.
Result<std::vector<std::string>> ListJSONFiles(const std::string& dir);

}  // namespace quendal
