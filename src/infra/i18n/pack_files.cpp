/*
 * Finds the JSON files of a pack directory by one recursive walk that serves two uses. WalkJSON
 * hands each match to a callback, which either stops the walk at the first hit, for a yes or no
 * answer, or collects the relative paths. Errors travel as error codes, and the walk ends at the
 * first one.
 */
#include "infra/i18n/pack_files.h"

#include <filesystem>
#include <system_error>

namespace quendal {
namespace fs = std::filesystem;

namespace {

bool IsDirectoryEntry(const fs::directory_entry& entry, std::error_code& ec) {
  // Asks about the link itself, so a symbolic link named "x.json" counts as a file even when it
  // points to a directory.
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// Walks `dir` depth-first, calling `visit(relative_path)` for every JSON
// entry that is not a directory until it returns false. Returns the first
// walk error.
template <class Visit>
std::error_code WalkJSON(const std::string& dir, Visit visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return ec;
  const fs::recursive_directory_iterator end;
  while (it != end) {
    const fs::directory_entry& entry = *it;
    const bool is_dir = IsDirectoryEntry(entry, ec);
    if (ec) return ec;
    if (!is_dir && HasJSONExtension(entry.path().filename().string())) {
      // Stopping early is a success, so it returns an empty error code.
      if (!visit(entry.path().lexically_relative(dir).generic_string())) return {};
    }
    it.increment(ec);
    if (ec) return ec;
  }
  return {};
}

}  // namespace

bool HasJSONExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  // Five is the length of ".json" with its dot; "a.json.bak" fails because its last extension is
  // ".bak".
  if (ext.size() != 5) return false;
  static constexpr std::string_view kExt = ".json";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExt[i]) return false;
  }
  return true;
}

bool DirHoldsJSONFile(const std::string& dir) {
  bool found = false;
  const std::error_code ec = WalkJSON(dir, [&found](const std::string&) {
    found = true;
    return false;
  });
  // An error before the first hit gives false; after a hit the walk has already stopped, so later
  // trouble is not met.
  return found && !ec;
}

Result<std::vector<std::string>> ListJSONFiles(const std::string& dir) {
  std::vector<std::string> paths;
  const std::error_code ec = WalkJSON(dir, [&paths](const std::string& rel) {
    paths.push_back(rel);
    return true;
  });
  // Paths collected before the error are discarded, so a caller never takes a partial list for a
  // whole pack.
  if (ec) return Error{"walk " + dir + ": " + ec.message()};
  return paths;
}

}  // namespace quendal
