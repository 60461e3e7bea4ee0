// Download and installation of the IP-geolocation databases offered by the
// update hub, and the one process-wide status record of that download.
//
// A start looks the package of one kind ("v4" or "v6") up at the hub, then a
// background thread streams the zip to cache/ipgeo-download (hashing it with
// SHA-256 and counting it on the way), checks the digest, extracts the single
// xdb entry into the configured database path (written through a ".tmp"
// sibling and a rename), records the version in cache/ipgeo_meta.json and
// reloads the databases with InitIPGeo. At most one download runs at a time.
//
// Thread safety: any thread. One lock guards the status record and the
// running flag; the hub lookup, the download and the reload run outside it.
// Errors: refusals before the start are returned (with the texts the
// console shows); later failures end the record in state "error".
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

inline constexpr uint64_t kIpgeoMaxPackageBytes = 83886080;
inline constexpr uint64_t kIpgeoMaxXdbBytes = 83886080;
inline constexpr uint64_t kIpgeoHubAnswerMax = 262144;
inline constexpr std::chrono::seconds kIpgeoHubTimeout{25};
inline constexpr std::chrono::seconds kIpgeoDownloadTimeout{900};
inline constexpr std::chrono::milliseconds kIpgeoReportEvery{200};
inline constexpr int kIpgeoDownloadPercentMax = 90;

// The hub's package of one kind.
struct HubIpgeoPackage {
  std::string kind{};
  std::string release_date{};
  int64_t published_at = 0;
  std::string filename{};
  std::string package_url{};
  std::string sha256{};
  int64_t size_bytes = 0;
  std::string title{};
};

// The download's status record.
struct IpgeoDownloadStatus {
  std::string state{};  // "idle", "running", "done", "error"; "" reads as "idle"
  std::string kind{};
  std::string filename{};
  int64_t received = 0;
  int64_t total = 0;
  int percent = 0;
  int64_t speed_bps = 0;
  std::string error{};
  int64_t updated_at = 0;
};

struct IpgeoMetaEntry {
  int64_t published_at = 0;
  std::string sha256{};
  std::string filename{};
  int64_t installed_at = 0;
};

struct IpgeoMeta {
  std::optional<IpgeoMetaEntry> v4;
  std::optional<IpgeoMetaEntry> v6;
};

// "v4" or "v6" for `kind` trimmed and lower-cased, else "".
std::string NormalizeIpgeoKind(std::string_view kind);

// The hub's package of `kind`; none when the hub offers no usable one.
Result<std::optional<HubIpgeoPackage>> FetchHubIpgeoPackage(std::string_view kind);

// Starts a download of `kind` for the installation under `root` (the
// configured database paths are taken from it). Returns once the background
// task runs.
Status StartIpgeoDownload(const std::string& root, std::string_view kind);

IpgeoDownloadStatus IpgeoStatusSnapshot();
// The record as JSON, its keys in the record's order; empty texts left out.
nlohmann::ordered_json IpgeoStatusJSON(const IpgeoDownloadStatus& status);
// A finished record becomes idle; nothing changes while a download runs.
void DismissIpgeoDownloadStatus(const std::string& root);

IpgeoMeta LoadIpgeoMeta(const std::string& root);
nlohmann::json IpgeoMetaJSON(const IpgeoMeta& meta);

// The configured database path of `kind` (blank: the default), and that path
// made absolute against `root`.
std::string ConfiguredIpgeoPath(std::string_view kind);
std::string IpgeoAbsolutePath(const std::string& root, std::string_view path);

// Extracts the single entry of `zip_path`, which must be named
// `entry_name` (as its last segment), into `target` through target + ".tmp".
Status ExtractIpgeoZipSingleXdb(const std::string& zip_path, const std::string& target,
                                std::string_view entry_name);

}  // namespace quendal

namespace quendal {

// The maintenance page's status answer: file information of both configured
// database paths (with the recorded version), the meta file and the
// download snapshot.
nlohmann::ordered_json IpgeoStatusPayload(const std::string& root);
// The update check: the hub's package of each kind against what is
// installed at the configured path. Asks the hub twice, one after the other.
nlohmann::ordered_json IpgeoCheckPayload(const std::string& root);

}  // namespace quendal
