/*
 * Works out the project root from a configuration path and keeps it for the process.
 * ResolveProjectRoot makes the path absolute, cleans it and takes its directory; storing the
 * result is a separate step through SetProjectRoot. Cleaning is purely textual, so symbolic links
 * are not followed and the path need not exist.
 */
#include "config/project_root.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>
#include <vector>

namespace quendal {
namespace {

struct RootState {
  std::shared_mutex mu;
  std::string root;
};

RootState& State() {
  static RootState state;
  return state;
}

}  // namespace

void SetProjectRoot(std::string path) {
  RootState& s = State();
  std::unique_lock lock(s.mu);
  s.root = std::move(path);
}

std::string ProjectRoot() {
  RootState& s = State();
  std::shared_lock lock(s.mu);
  return s.root;
}

std::string CleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." with nothing left to cancel is kept in a relative path and dropped in a rooted one:
      // "a/../../b" gives "../b" and "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOfPath(std::string_view path) {
  const std::string clean = CleanFilePath(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  // An entry directly under the root, such as "/a.conf", gives "/" rather than an empty string.
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanFilePath(path);
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small, so it doubles until the directory fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error{std::string("getwd: ") + std::strerror(errno)};
    buf.resize(buf.size() * 2);
  }
  std::string joined(buf.data());
  joined += '/';
  joined += path;
  return CleanFilePath(joined);
}

Result<std::string> ResolveProjectRoot(std::string_view config_path) {
  Result<std::string> abs = AbsolutePath(config_path);
  if (!abs.ok()) return abs.error();
  return DirOfPath(*abs);
}

}  // namespace quendal
