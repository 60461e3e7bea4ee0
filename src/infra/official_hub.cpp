/*
 * Builds addresses for the update hub, reads fields from its JSON answers, and decides which hosts
 * a package download may use. The base address and the test override are shared state behind one
 * mutex; each accessor takes it for itself and returns a copy. Both the request builder and the
 * trusted host list prefer the override to the chosen hub. That list feeds the yes-or-no check as
 * well as the guard placed on a client request, so the two follow the same hosts.
 */
#include "infra/official_hub.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "infra/official_hub_testing.h"

#include "infra/brand.h"
#include "platform/http/url.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

#ifndef QUENDAL_OFFICIAL_HUB_OVERRIDE
#define QUENDAL_OFFICIAL_HUB_OVERRIDE ""
#endif

namespace quendal {
namespace {

// Guards the two values below. It is not recursive, so code holding it must not call the
// accessors.
std::mutex g_hub_mu;
std::string g_hub_url(kBrenholtWebURL);
// No value means the build setting applies, whereas an empty text is itself an override that
// switches the build setting off.
std::optional<std::string> g_override_for_testing;

std::string TrimTrailingSlashes(std::string_view text) {
  std::string out(text::TrimSpace(text));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Host (lower case, no brackets) and port of an absolute address; false when
// it does not parse or has no host.
bool HostAndPort(std::string_view address, std::string& host, uint16_t& port) {
  const std::string text(text::TrimSpace(address));
  // The parser reads a C string, so an embedded NUL would make it judge a shorter address than the
  // one given.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  // libcurl allocates each part it returns, so the text is copied and the original released here;
  // curl_free accepts null, which covers the failure path.
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(handle.get(), which, &value, flags) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  host = text::AsciiLower(part(CURLUPART_HOST, 0));
  // IPv6 hosts arrive in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An address without a port gets the default of its scheme, 443 for https; when there is none,
  // the text is empty and atoi gives 0.
  const std::string port_text = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  port = static_cast<uint16_t>(std::atoi(port_text.c_str()));
  return !host.empty();
}

// Public address literals count here as well as private ones. The 16 bytes hold an IPv6 address,
// the larger of the two forms.
bool IsAddressLiteralOrLocal(const std::string& host) {
  unsigned char buf[16];
  return host == "localhost" || host.ends_with(".localhost") || inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string ResolveOfficialHubByProduct(std::string_view product_code, std::string_view brand_url) {
  const std::string code = text::AsciiLower(text::TrimSpace(product_code));
  const std::string brand = text::AsciiLower(text::TrimSpace(brand_url));
  // Either the code or the brand is enough: "NVX-2" becomes "nvx-2" and matches by its prefix, and
  // the domain may stand anywhere in the brand address.
  if (code == "norvix" || code.starts_with("nvx") || brand.find(kDraventWebDomain) != std::string::npos) {
    return std::string(kDraventWebURL);
  }
  return std::string(kBrenholtWebURL);
}

void SetOfficialHubFor(std::string_view product_code, std::string_view brand_url) {
  std::string hub = ResolveOfficialHubByProduct(product_code, TrimTrailingSlashes(brand_url));
  std::lock_guard lock(g_hub_mu);
  g_hub_url = std::move(hub);
}

std::string OfficialHubURL() {
  std::lock_guard lock(g_hub_mu);
  return g_hub_url;
}

std::string OfficialHubOverride() {
  std::lock_guard lock(g_hub_mu);
  if (g_override_for_testing) return *g_override_for_testing;
  return QUENDAL_OFFICIAL_HUB_OVERRIDE;
}

void SetOfficialHubOverrideForTesting(std::string_view base) {
  std::lock_guard lock(g_hub_mu);
  g_override_for_testing = std::string(base);
}

void RestoreOfficialHubOverrideForTesting() {
  std::lock_guard lock(g_hub_mu);
  g_override_for_testing.reset();
}

std::string OfficialHubAPIURL(std::string_view path, const std::map<std::string, std::string>& query) {
  // The override is taken as given, while the stored hub loses its trailing slashes, because a
  // slash is added before the path below.
  std::string base = OfficialHubOverride();
  if (base.empty()) base = TrimTrailingSlashes(OfficialHubURL());
  if (base.empty()) base = GetBrandURL();
  std::string_view p = text::TrimSpace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string out = base + "/" + std::string(p);
  std::string q;
  for (const auto& [key, value] : query) {  // std::map: ascending byte order of keys
    // With a = "1" and a blank b the address ends in "?a=1"; when no pair is left, the "?" is
    // omitted too.
    if (text::IsBlank(key) || text::IsBlank(value)) continue;
    if (!q.empty()) q += "&";
    q += http::QueryEscape(key) + "=" + http::QueryEscape(value);
  }
  if (!q.empty()) out += "?" + q;
  return out;
}

std::string JSONStringField(const nlohmann::json& data, std::string_view key) {
  if (!data.is_object()) return "";
  auto it = data.find(std::string(key));
  if (it == data.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

int64_t JSONInt64Field(const nlohmann::json& data, std::string_view key) {
  if (!data.is_object()) return 0;
  auto it = data.find(std::string(key));
  if (it == data.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Converting a double outside the int64_t range is undefined, and 9.2e18 lies just under the
    // limit of about 9.22e18. Within the bound, -3.7 becomes -3.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(v));
  }
  return 0;
}

std::vector<http::TrustedHost> OfficialOTAAllowedHosts() {
  std::string hub = OfficialHubOverride();
  if (hub.empty()) hub = TrimTrailingSlashes(OfficialHubURL());
  const std::string sources[] = {hub, GetBrandURL(), std::string(kBrenholtWebURL), std::string(kDraventWebURL)};
  std::vector<http::TrustedHost> out;
  for (const std::string& source : sources) {
    std::string host;
    uint16_t port = 0;
    if (!HostAndPort(source, host, port)) continue;
    // A name is trusted on any port; a loopback or private literal (a test
    // hub) only on the port the build named.
    const uint16_t trusted_port = IsAddressLiteralOrLocal(host) ? port : 0;
    bool seen = false;
    // Without an override the hub is itself one of the two maker sites, so a repeated host is
    // normal; an entry counts as seen when both host and port match.
    for (const auto& t : out) seen = seen || (t.host == host && t.port == trusted_port);
    if (!seen) out.push_back({.host = host, .port = trusted_port});
  }
  return out;
}

bool IsAllowedOTAPackageURL(std::string_view url) {
  return http::CheckPublicDestination(url, OfficialOTAAllowedHosts()).ok();
}

Status GuardOfficialDownload(http::ClientRequest& request) {
  return http::GuardRequest(request, OfficialOTAAllowedHosts());
}

std::string FilepathBaseSafe(std::string_view name) {
  std::string text(name);
  for (char& ch : text) {
    // Folding the separators first lets one search handle both: "dir\pkg/a.zip" and "pkg\a.zip"
    // give "a.zip". A name ending in a separator gives an empty text.
    if (ch == '\\') ch = '/';
  }
  const std::size_t slash = text.rfind('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  return std::string(text::TrimSpace(text));
}

std::string DefaultOTAFilenameFromURL(std::string_view url) {
  const std::string text(text::TrimSpace(url));
  if (text.empty() || text.find('\0') != std::string::npos) return "";
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* path = nullptr;
  std::string p;
  // Decoding comes before the split, so an escaped slash separates as well: "/a%2Fb.zip" gives
  // "b.zip". A query string is not part of the path and does not reach the name.
  if (curl_url_get(handle.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path) p = path;
  curl_free(path);
  std::string base = FilepathBaseSafe(p);
  if (base.empty() || base == ".") return "";
  return base;
}

}  // namespace quendal
