// The project root: the absolute directory of the configuration file. After
// start-up it is also the working directory, so every relative path of the
// program (cache, data, migrations, templates) is taken from it.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

// Replaces the process-wide project root.
void SetProjectRoot(std::string path);
// The process-wide project root; empty until start-up has determined it.
std::string ProjectRoot();

// `path` made absolute: a path that does not begin with "/" is joined onto
// the current working directory, then the result is cleaned lexically.
// Fails only when the working directory cannot be determined.
Result<std::string> AbsolutePath(std::string_view path);

// The root for a configuration path: the directory of AbsolutePath(path).
Result<std::string> ResolveProjectRoot(std::string_view config_path);

// Lexical cleaning of a file path: repeated slashes fold, "." segments go,
// ".." removes the segment before it (never climbing above "/" of a rooted
// path), no trailing slash; "" becomes ".".
std::string CleanFilePath(std::string_view path);
// Everything before the last element of the cleaned path ("." when none).
std::string DirOfPath(std::string_view path);

}  // namespace quendal
