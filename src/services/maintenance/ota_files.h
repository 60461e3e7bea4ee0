// Update-package files in the project root: which names are package names
// ("<product>-X.Y.Z.zip" and its partial download "<product>-X.Y.Z.zip.part",
// the product being OfficialProductCode), how a name joins the root without
// leaving it, versions read from names and compared, the ordered listing and
// the SHA-256 check of a file. Nothing here unpacks or runs a package.
//
// Thread safety: any thread; the two name patterns are compiled once, on
// first use. Files may vanish between a listing and its use: every function
// tolerates that (a vanished file is left out or fails its check).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quendal {

// One package file of the listing.
struct OTAFileEntry {
  std::string filename{};
  std::string version{};
  int64_t size_bytes = 0;
  int64_t modified_at = 0;
  bool is_partial = false;
  std::string verify_state = "unknown";
  std::string expected_sha{};  // left out of the JSON when empty
};

nlohmann::ordered_json OTAFileEntryJSON(const OTAFileEntry& entry);

// The last segment of `name` (either slash) is a package or partial name.
bool OTAAllowedBasename(std::string_view name);
bool OTAIsPartialName(std::string_view name);

// The path of package `name` (reduced to its last segment) directly inside
// `root`; an error (empty text: the caller words it) for any other name.
Result<std::string> OTASafeJoin(const std::string& root, std::string_view name);

// The version in a package name ("quendal-3.55.0.zip.part" gives "3.55.0"),
// or "" when the name is not of this product.
std::string ParseOTAVersionFromName(std::string_view name);

// The numbers of a version ("v1.2.3-beta" gives 1, 2, 3; "" gives 0), and
// their comparison, a missing number counting as 0: -1, 0 or 1.
std::vector<int64_t> OTASemVerParts(std::string_view version);
int OTASemVerCompare(std::string_view a, std::string_view b);

// The package files of `root`: higher version first, then the complete
// package before its partial download, then the newer file first. Fails only
// when the root cannot be listed.
Result<std::vector<OTAFileEntry>> ScanOTAFiles(const std::string& root);

struct OTAShaCheck {
  bool ok = false;
  std::string digest{};  // 64 lower-case hex digits; "" when unreadable
};
// The file's SHA-256; ok when it equals `expected` ignoring case, or when
// `expected` is empty and the file could be read.
OTAShaCheck VerifyOTAFileSHA256(const std::string& path, std::string_view expected);

// Removal of a package file tries kOTADeleteTries times; before the n-th
// further try it pauses n steps (a file another process holds open for a
// moment, as a virus scanner or a copy may).
inline constexpr int kOTADeleteTries = 6;
inline constexpr std::chrono::milliseconds kOTADeletePauseStep{60};

struct OTADeletion {
  bool name_refused = false;  // not a package name: nothing was touched
  std::string error{};        // the last removal error; "" when deleted
  bool ok() const { return !name_refused && error.empty(); }
};
// Deletes package file `name` (reduced to its last segment) directly inside
// `root`, whatever a download is doing; only package and partial names are
// ever removed.
OTADeletion DeleteOTAFile(const std::string& root, std::string_view name,
                          std::chrono::milliseconds pause_step = kOTADeletePauseStep);

}  // namespace quendal
