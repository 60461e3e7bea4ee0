// The vendor's update hub as this installation speaks to it: the hub's base
// address (chosen at start-up from the product code and the brand address, or
// fixed by the build setting QUENDAL_OFFICIAL_HUB_OVERRIDE), the building of
// request addresses, readers of the hub's answer fields, the download-address
// guard and the safe local file names of downloads.
//
// Thread safety: the base is written once by SetOfficialBrand before requests
// are served; every function may be called from any thread. Nothing here
// fails: the guard answers false (or an error for GuardOfficialDownload) for
// anything it cannot judge.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/address_guard.h"
#include "platform/http/http_client.h"
#include "platform/result.h"

namespace quendal {

// The Dravent site when the product code (trimmed, lower case) is "norvix" or
// begins with "nvx", or the brand address contains the Dravent domain; else
// the Brenholt site.
std::string ResolveOfficialHubByProduct(std::string_view product_code, std::string_view brand_url);

// Start-up: records the hub base for `product_code` and `brand_url` (the
// product code itself is recorded by SetOfficialBrand).
void SetOfficialHubFor(std::string_view product_code, std::string_view brand_url);

// The chosen base address, and the build's override ("" in a standard build).
std::string OfficialHubURL();
std::string OfficialHubOverride();

// The full request address: the override, else the chosen base without
// trailing "/", else GetBrandURL(); then "/" + the path without its leading
// slashes; then the pairs whose key and value are both non-blank, sorted by
// key and form-escaped.
std::string OfficialHubAPIURL(std::string_view path, const std::map<std::string, std::string>& query);

// One field of a decoded `data` object: "" for a missing key or null, a text
// unchanged, any other value in its JSON text form.
std::string JSONStringField(const nlohmann::json& data, std::string_view key);
// 0 for a missing key, null, text or other non-number; a number truncated
// toward zero.
int64_t JSONInt64Field(const nlohmann::json& data, std::string_view key);

// The hosts a download address may name without an address check: the hub's
// host, the brand's and both maker sites', each on any port. A loopback or
// private hub base (only a test build's override) is trusted on its own port
// only; a standard build trusts no loopback address at all.
std::vector<http::TrustedHost> OfficialOTAAllowedHosts();

// The download-address guard: an http or https address whose host is trusted,
// or whose host resolves only to public addresses.
bool IsAllowedOTAPackageURL(std::string_view url);

// Applies the guard to `request`'s address and to every redirect target, each
// connection going to the addresses that were checked.
Status GuardOfficialDownload(http::ClientRequest& request);

// The last segment of `name`, "\" and "/" both separating, trimmed of spaces.
std::string FilepathBaseSafe(std::string_view name);
// FilepathBaseSafe of the address's path; "" when it cannot be parsed or the
// segment is empty or ".".
std::string DefaultOTAFilenameFromURL(std::string_view url);

}  // namespace quendal
