// The process's geolocation databases and the place of a client address.
//
// InitIPGeo opens the IPv4 and IPv6 xdb files; it is the only way the
// databases are replaced, at start-up and again after a new file has been
// installed (the hot reload). A failed call leaves the databases in service
// as they were. LookupIPGeo never fails: an address that cannot be placed
// gives the empty place.
//
// Thread safety: every function may be called from any thread at once. The
// handle is held by shared ownership: a lookup keeps the service it started
// with alive while a reload swaps in a new one, so a reload never frees a
// service under a lookup (a lookup that took the old handle just before the
// swap may come back with the empty place).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

// The place of an address; each text is empty when unknown. Loopback and
// private addresses carry the country "本地" / "内网" with the code "LOCAL" /
// "PRIVATE".
struct IPGeoInfo {
  std::string country{};
  std::string region{};
  std::string city{};
  std::string isp{};
  std::string country_code{};
  bool operator==(const IPGeoInfo&) const = default;
};

// Opens the databases named by the settings `v4_path` and `v6_path` (blank:
// kDefaultIPv4XdbPath and kDefaultIPv6XdbPath; relative paths are taken from `root`, or from the
// working directory when `root` is empty). A missing file switches its
// family off with a warning and is no error; with both off the handle is
// cleared. An error means that a file was found but could not be loaded:
// the databases in service before the call still answer.
Status InitIPGeo(std::string_view root, std::string_view v4_path, std::string_view v6_path);

// The place of `ip` ("1.2.3.4", "2001:db8::1", "[2001:db8::1]:443"); the
// empty place for a blank or unparseable text, an address of a family that
// is not loaded, an address no record holds, or a failed search.
IPGeoInfo LookupIPGeo(std::string_view ip);

// A region text "country|region|city|ISP|country code": missing fields are
// empty, fields after the fifth are ignored, each field is trimmed and "0"
// stands for an empty one.
IPGeoInfo ParseIPRegion(std::string_view region);

}  // namespace quendal
