// The version check against the update hub, the administrator's dismissals
// of the update prompt, and the relay of the hub's notices.
//
// The hub is asked at most once per local calendar day (unless a fresh check
// is asked for); the last good answer is kept in cache/ under `root` and
// served, marked with the dismissal state, for the rest of the day. Every
// hub or network failure gives the fallback answer; nothing here answers
// with an error status except the notices relay (502).
//
// Thread safety: any thread; one process-wide lock covers the check state
// file. State files are written through a temporary file and a rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quendal {

// Longest hub answer that is cached; a longer one is served but not cached
// (and an older cached answer is dropped), so neither a cut copy nor a stale
// one is served as the day's answer.
inline constexpr std::size_t kVersionBodyCacheMax = 65536;
inline constexpr std::chrono::seconds kVersionHubTimeout{15};
inline constexpr int64_t kVersionDismissSeconds = 86400;

// An answer ready to be written.
struct HubRelayAnswer {
  int status = 200;
  std::string body;  // JSON, application/json; charset=utf-8
};

struct InstallPingState {
  int64_t last_ok_unix = 0;
  int64_t last_fail_unix = 0;
  int fail_count = 0;
  std::string product{};
  std::string version{};
};

struct VersionDismissState {
  std::string dismissed_version{};
  int64_t close_until = 0;
  int64_t updated_at = 0;
};

// The version answer: from the day's cache unless `fresh`, else from the hub.
HubRelayAnswer AdminVersionCheck(const std::string& root, bool fresh, int64_t now);

// Records a dismissal: type "version" (any case) hides the prompt of
// `version` (a blank version changes nothing); any other type hides every
// prompt for kVersionDismissSeconds.
void PersistVersionDismiss(const std::string& root, std::string_view type, std::string_view version, int64_t now);

// The hub's notices answer unchanged, or 502 with a fixed message.
HubRelayAnswer AdminNoticesProxy();

// State of the day's check and of the dismissals (exposed for the tests).
void MarkInstallPingSuccess(const std::string& root, int64_t now);
bool InstallPingDoneToday(const std::string& root, int64_t now);
InstallPingState LoadInstallPingState(const std::string& root);
VersionDismissState LoadVersionDismissState(const std::string& root);
// Adds "suppress_prompt": true to `data` when a dismissal hides its prompt.
void ApplyVersionDismissSuppress(const std::string& root, nlohmann::json& data, int64_t now);
// Writes `body` to the version cache; an empty body writes nothing, an
// over-long one empties the cache.
void CacheVersionCheckBody(const std::string& root, std::string_view body);
std::string LoadCachedVersionCheckBody(const std::string& root);

}  // namespace quendal
