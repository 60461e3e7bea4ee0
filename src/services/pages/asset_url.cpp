/*
 * Builds versioned addresses for static files by mapping a web path to possible files on disk and
 * using the modification time of the first one that exists. AssetURL appends the version,
 * ResolveAssetVersion chooses it, and AssetCandidates sets the search order, which therefore
 * decides which of several copies counts.
 */
#include "services/pages/asset_url.h"

#include <sys/stat.h>

#include "config/project_root.h"
#include "infra/brand.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string JoinRoot(const std::string& root, std::string_view rel) {
  std::string out = root;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// Modification time of a file that exists and is not a directory; -1 otherwise.
int64_t FileModTime(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a linked asset takes the time of its target.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

}  // namespace

std::vector<std::string> AssetCandidates(std::string_view input) {
  std::string_view p = text::TrimSpace(input);
  // The query is no part of a file name: "/static/a.js?x=1" is looked up as "/static/a.js".
  if (const std::size_t q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
  const std::string root = ProjectRoot();
  std::vector<std::string> raw;
  auto add_both = [&](std::string_view rel) {
    raw.push_back(std::string(rel));
    if (!root.empty()) raw.push_back(JoinRoot(root, rel));
  };

  if (StartsWith(p, "/")) {
    raw.push_back("." + std::string(p));
    if (!root.empty()) raw.push_back(JoinRoot(root, p.substr(1)));
  } else if (!p.empty()) {
    raw.push_back(std::string(p));
    raw.push_back("./" + std::string(p));
    if (!root.empty()) raw.push_back(JoinRoot(root, p));
  }
  // The first 8 characters are the prefix itself: "/assets/css/a.css" gives
  // "template/default/assets/css/a.css".
  if (StartsWith(p, "/assets/")) add_both("template/default/assets/" + std::string(p.substr(8)));
  if (StartsWith(p, "assets/")) add_both("template/default/" + std::string(p));
  if (StartsWith(p, "/static/")) add_both("static/" + std::string(p.substr(8)));
  if (StartsWith(p, "template/")) raw.push_back("./" + std::string(p));

  std::vector<std::string> out;
  for (const std::string& c : raw) {
    if (c.empty()) continue;
    std::string cleaned = CleanFilePath(c);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

std::string ResolveAssetVersion(std::string_view path) {
  for (const std::string& candidate : AssetCandidates(path)) {
    const int64_t mtime = FileModTime(candidate);
    if (mtime < 0) continue;
    if (mtime > 0) return std::to_string(mtime);
    // A file whose time is exactly 0 also ends the search, so the program version is used rather
    // than the time of a later candidate.
    break;  // the first existing file decides
  }
  const std::string version = AppVersion();
  return version.empty() ? "1" : version;
}

std::string AssetURL(std::string_view input) {
  const std::string_view path = text::TrimSpace(input);
  if (path.empty()) return std::string();
  std::string out(path);
  // An existing query is extended, not replaced: "/static/a.js?x=1" with time 1700000000 becomes
  // "/static/a.js?x=1&v=1700000000".
  out += path.find('?') == std::string_view::npos ? "?" : "&";
  out += "v=" + ResolveAssetVersion(path);
  return out;
}

}  // namespace quendal
