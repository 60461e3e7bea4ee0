// Download of the update package of the latest version from the update hub,
// and the one process-wide status record of that download.
//
// A start asks the hub for the package, then a background thread fetches it
// into "<name>.part" in the project root, resuming a partial file with a
// Range request and retrying a failed transfer (kOTAMaxAttempts in all, with
// growing pauses). The finished part is checked against the hub's SHA-256
// and only then renamed to the package name; a part that fails the check is
// deleted, so no file under a package name was ever unchecked. The record is
// mirrored to cache/ota-download.json and restored from it once per process.
// Nothing here unpacks or runs a package.
//
// Thread safety: any thread. One lock guards the record, the running flag
// and the cancel handle; no network request, file operation or pause runs
// under it. Status-file writes land in the order of the changes.
// Errors: refusals of a start are returned with the texts the console shows
// (an existing package without overwrite as kOTANeedOverwrite, see
// OTAStartRefusal); later failures end the record in state "error".
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/result.h"

namespace quendal {

inline constexpr int kOTAMaxAttempts = 5;
inline constexpr std::chrono::seconds kOTAHubTimeout{20};
inline constexpr uint64_t kOTAHubAnswerMax = 4194304;
inline constexpr std::chrono::seconds kOTAConnectTimeout{20};
inline constexpr std::chrono::milliseconds kOTAReportEvery{500};
inline constexpr std::chrono::seconds kOTARetryPauseUnit{2};
inline constexpr const char* kOTAStatusFile = "cache/ota-download.json";
inline constexpr const char* kOTANoRangeNotice = "源不支持断点续传，将重新下载";
inline constexpr const char* kOTACancelledText = "已取消";
inline constexpr const char* kOTARestartedText = "进程重启后请继续下载";

// The package the hub announces.
struct HubOTAPackage {
  std::string url{};
  std::string filename{};  // a package name of this product, last segment only
  std::string sha256{};    // lower case
  int64_t size = 0;        // 0: not announced
  std::string product{};
};

// The status record.
struct OTADownloadStatus {
  std::string state{};  // "idle", "running", "paused", "error", "done"; "" reads as "idle"
  std::string filename{};
  int64_t received = 0;
  int64_t total = 0;
  int percent = 0;
  int64_t speed_bps = 0;
  std::string error{};
  int64_t updated_at = 0;
  std::string no_range_notice{};
};

// The record as JSON in its key order; empty texts left out.
nlohmann::ordered_json OTAStatusJSON(const OTADownloadStatus& status);

// The hub's package for this installation; an error with the console's text
// when there is none usable.
Result<HubOTAPackage> FetchHubOTAPackage(bool debug);

struct OTAStartOptions {
  bool debug = false;
  bool overwrite = false;  // delete an existing package (and its part) first
};

// Why a start was refused: `need_overwrite` when the package is already on
// disk (its name and version given), else only the text.
struct OTAStartRefusal {
  std::string message{};
  bool need_overwrite = false;
  std::string filename{};
  std::string version{};
};

// Starts the download into `root`; none once the background task runs.
std::optional<OTAStartRefusal> StartOTADownload(const std::string& root, OTAStartOptions options);

// Cancels the running download: a running record becomes "paused".
void CancelOTADownload();
// A finished, failed or paused record becomes idle with every field cleared;
// nothing changes while a download runs.
void DismissOTADownloadStatus();

// A copy of the record, an empty state given as "idle". The first call of
// the process restores the record of `root`'s status file (a stored
// "running" becoming "paused") unless a download already runs.
OTADownloadStatus OTAStatusSnapshot(const std::string& root);

}  // namespace quendal
