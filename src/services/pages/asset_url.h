// Versioned addresses of static files, so that browsers fetch a file again
// once it changes on disk. Versions are worked out on every call (no cache).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quendal {

// The trimmed path with "?v=" (or "&v=" when it already holds a query) and
// ResolveAssetVersion(path); "" for a blank path.
std::string AssetURL(std::string_view path);

// The modification time in Unix seconds of the first existing candidate file
// of the web path (see AssetCandidates), when above 0; else the program
// version; else "1".
std::string ResolveAssetVersion(std::string_view path);

// The files a web path may stand for, in the order they are tried (cleaned,
// relative ones to the working directory): "/x" is ./x and <root>/x; a path
// without a leading "/" is itself, ./path and <root>/path; "/assets/" and
// "assets/" paths are also looked for under template/default/assets/,
// "/static/" paths under static/ (each also under the project root), and
// "template/" paths as ./path. The project root is left out while unknown.
std::vector<std::string> AssetCandidates(std::string_view path);

}  // namespace quendal
