/*
 * Answers the administrator's version check from the day's cached body or from the hub, and relays
 * notices straight from the hub. A good version answer is cached as the hub sent it, and the
 * dismissal state is merged into the returned copy only, so a dismissal made or expired later in
 * the day still counts. All state lives in three small files under the root and is read again on
 * every call. Times come from the caller as Unix seconds.
 */
#include "services/maintenance/version_check.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "config/config.h"
#include "config/file_util.h"
#include "config/product_code.h"
#include "infra/brand.h"
#include "infra/official_hub.h"
#include "platform/atomic_file.h"
#include "platform/http/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

constexpr const char* kPingFile = "cache/install_ping.json";
constexpr const char* kVersionBodyFile = "cache/install_ping_version_body.json";
constexpr const char* kDismissFile = "cache/version_dismiss.json";
// The whole hub answer is read; this only bounds a misbehaving hub.
constexpr uint64_t kHubAnswerReadMax = uint64_t{8} << 20;

// Not recursive: code that already holds it must use LoadPingLocked, since LoadInstallPingState
// would lock it a second time.
std::mutex g_ping_mu;

Result<http::ClientResponse> HubGet(const std::string& url) {
  http::ClientRequest request;
  request.url = url;
  request.timeout = kVersionHubTimeout;
  request.max_body_bytes = kHubAnswerReadMax;
  return http::Send(request);
}

std::string PathIn(const std::string& root, const char* rel) {
  return root.empty() ? std::string(rel) : root + "/" + rel;
}

// A missing, empty or broken file reads as an empty object.
nlohmann::json LoadObject(const std::string& path) {
  auto text = ReadFileIfPresent(path);
  if (!text || text->empty()) return nlohmann::json::object();
  // With exceptions turned off, broken text parses to a discarded value, for which is_object() is
  // false, so the one test below covers both broken JSON and JSON of another type.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

void SaveState(const std::string& root, const char* rel, std::string_view bytes) {
  // Failures are dropped on purpose of the signature: the caller still has its answer, and the
  // worst result is another hub request or a dismissal that is not remembered.
  if (!MakeDirs(PathIn(root, "cache"), 0755)) return;
  (void)WriteFileAtomic(PathIn(root, rel), bytes, 0644);
}

std::string StripFinalNewline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A hub failure reads as a successful "no update" answer. It is never cached and does not mark the
// day as done, so it cannot use up the day's check.
HubRelayAnswer Fallback() {
  nlohmann::json data = {{"current", AppVersion()}, {"has_update", false}, {"latest", ""}};
  return {.status = 200, .body = json::Dump({{"data", data}, {"message", ""}, {"success", true}})};
}

bool DebugOn() {
  const ConfigPtr config = GetConfig();
  return config && config->app.debug;
}

// Compares calendar days in the process's time zone, not 24-hour spans: 23:59 and 00:01 two
// minutes later are different days. The year is needed because tm_yday repeats every year. A time
// that cannot be converted counts as another day, which leads to a hub request.
bool SameLocalDay(int64_t a, int64_t b) {
  std::tm ta{}, tb{};
  const std::time_t xa = static_cast<std::time_t>(a), xb = static_cast<std::time_t>(b);
  if (!localtime_r(&xa, &ta) || !localtime_r(&xb, &tb)) return false;
  return ta.tm_year == tb.tm_year && ta.tm_yday == tb.tm_yday;
}

// A body with a "data" object is parsed and written out again, so its key order and spacing may
// differ from the hub's even when nothing is suppressed. Any other body is passed on byte for
// byte.
HubRelayAnswer MarkedAnswer(const std::string& root, const std::string& body, int64_t now) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("data");
    if (it != parsed.end() && it->is_object()) {
      ApplyVersionDismissSuppress(root, *it, now);
      return {.status = 200, .body = json::Dump(parsed)};
    }
  }
  return {.status = 200, .body = body};
}

// The caller must hold g_ping_mu. A product or version that is missing or not a string reads as
// "".
InstallPingState LoadPingLocked(const std::string& root) {
  const nlohmann::json o = LoadObject(PathIn(root, kPingFile));
  return {.last_ok_unix = JSONInt64Field(o, "last_ok_unix"),
          .last_fail_unix = JSONInt64Field(o, "last_fail_unix"),
          .fail_count = static_cast<int>(JSONInt64Field(o, "fail_count")),
          .product = o.contains("product") && o["product"].is_string() ? o["product"].get<std::string>() : "",
          .version = o.contains("version") && o["version"].is_string() ? o["version"].get<std::string>() : ""};
}

}  // namespace

InstallPingState LoadInstallPingState(const std::string& root) {
  std::lock_guard lock(g_ping_mu);
  return LoadPingLocked(root);
}

void MarkInstallPingSuccess(const std::string& root, int64_t now) {
  std::lock_guard lock(g_ping_mu);
  InstallPingState st = LoadPingLocked(root);
  nlohmann::ordered_json o;
  o["last_ok_unix"] = now;
  o["last_fail_unix"] = 0;
  o["fail_count"] = 0;
  st.product = OfficialProductCode();
  st.version = AppVersion();
  if (!st.product.empty()) o["product"] = st.product;
  if (!st.version.empty()) o["version"] = st.version;
  SaveState(root, kPingFile, StripFinalNewline(json::DumpIndentedOrdered(o)));
}

bool InstallPingDoneToday(const std::string& root, int64_t now) {
  std::lock_guard lock(g_ping_mu);
  const InstallPingState st = LoadPingLocked(root);
  // A time of 0 means that no success was recorded; it is ruled out before it can be compared as a
  // moment in 1970.
  return st.last_ok_unix > 0 && SameLocalDay(st.last_ok_unix, now);
}

void CacheVersionCheckBody(const std::string& root, std::string_view body) {
  if (body.empty()) return;
  // A body of exactly 65536 bytes is still cached; at 65537 the old file is removed instead.
  if (body.size() > kVersionBodyCacheMax) {
    // An older answer must not stand in for this one either: without a cache
    // the next check asks the hub again.
    ::unlink(PathIn(root, kVersionBodyFile).c_str());
    return;
  }
  SaveState(root, kVersionBodyFile, body);
}

std::string LoadCachedVersionCheckBody(const std::string& root) {
  return ReadFileIfPresent(PathIn(root, kVersionBodyFile)).value_or("");
}

VersionDismissState LoadVersionDismissState(const std::string& root) {
  const nlohmann::json o = LoadObject(PathIn(root, kDismissFile));
  VersionDismissState st;
  // The type is tested first because converting a non-string JSON value to a string throws.
  if (auto it = o.find("dismissed_version"); it != o.end() && it->is_string()) st.dismissed_version = *it;
  st.close_until = JSONInt64Field(o, "close_until");
  st.updated_at = JSONInt64Field(o, "updated_at");
  return st;
}

void ApplyVersionDismissSuppress(const std::string& root, nlohmann::json& data, int64_t now) {
  const VersionDismissState st = LoadVersionDismissState(root);
  // The timed dismissal comes first because it hides every version, even in an answer without
  // "latest". The end is exclusive: closed at 1000000, close_until is 1086400, so the prompt is
  // hidden at 1086399 and back at 1086400.
  if (now < st.close_until) {
    data["suppress_prompt"] = true;
    return;
  }
  const std::string latest(text::TrimSpace(JSONStringField(data, "latest")));
  // Versions are compared as text, so dismissing "1.2.0" hides neither "1.2.1" nor "v1.2.0". The
  // emptiness tests keep a missing version from matching a missing dismissal.
  if (!latest.empty() && !st.dismissed_version.empty() && latest == st.dismissed_version) {
    data["suppress_prompt"] = true;
  }
}

void PersistVersionDismiss(const std::string& root, std::string_view type, std::string_view version, int64_t now) {
  // The stored state is loaded first because the whole file is rewritten: a version dismissal must
  // keep a running close_until, and a timed one must keep the dismissed version.
  VersionDismissState st = LoadVersionDismissState(root);
  const std::string v(text::TrimSpace(version));
  if (text::AsciiLower(text::TrimSpace(type)) == "version") {
    if (!v.empty()) st.dismissed_version = v;
  } else {
    st.close_until = now + kVersionDismissSeconds;
  }
  nlohmann::ordered_json o;
  o["dismissed_version"] = st.dismissed_version;
  o["close_until"] = st.close_until;
  o["updated_at"] = now;
  SaveState(root, kDismissFile, StripFinalNewline(json::DumpIndentedOrdered(o)));
}

HubRelayAnswer AdminVersionCheck(const std::string& root, bool fresh, int64_t now) {
  if (!fresh && InstallPingDoneToday(root, now)) {
    const std::string cached = LoadCachedVersionCheckBody(root);
    // The day can be marked done without a usable body, for example after an over-long answer was
    // dropped; the check then goes on to the hub.
    if (!cached.empty()) return MarkedAnswer(root, cached, now);
  }
  const std::string url = OfficialHubAPIURL(
      "/api/v1/version", {{"product", OfficialProductCode()}, {"current", AppVersion()}, {"release", AppReleaseTime()}});
  if (DebugOn()) log::Info("[adminVersionCheck] GET " + url);
  auto res = HubGet(url);
  if (!res) {
    log::Info("[adminVersionCheck] request version API failed: " + res.error().message + " url=" + url);
    return Fallback();
  }
  if (res->status != 200) {
    log::Info("[adminVersionCheck] version API returned status: " + std::to_string(res->status) + " url=" + url);
    return Fallback();
  }
  MarkInstallPingSuccess(root, now);
  CacheVersionCheckBody(root, res->body);
  return MarkedAnswer(root, res->body, now);
}

HubRelayAnswer AdminNoticesProxy() {
  const std::string url = OfficialHubAPIURL("/api/v1/notices", {{"limit", "20"}, {"product", OfficialProductCode()}});
  if (DebugOn()) log::Info("[adminNoticesProxy] GET " + url);
  auto res = HubGet(url);
  auto fail = [](std::string_view message) {
    return HubRelayAnswer{.status = 502,
                          .body = json::Dump({{"error_code", 502}, {"message", message}, {"success", false}})};
  };
  if (!res) {
    // An answer above the 8 MiB read limit arrives as a request error known only by its message.
    // It gets its own text and, unlike other failures, is not logged.
    if (res.error().message == http::kErrBodyTooLarge) return fail("Failed to read notices.");
    log::Info("[adminNoticesProxy] request notices failed: " + res.error().message + " url=" + url);
    return fail("Failed to fetch notices.");
  }
  if (res->status != 200) {
    log::Info("[adminNoticesProxy] notices API returned status: " + std::to_string(res->status) + " url=" + url);
    return fail("Notices API unavailable.");
  }
  return {.status = 200, .body = res->body};
}

}  // namespace quendal
