// What the User-Agent header of a widget request tells about the visitor.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// Browser, operating system and device class of a visitor, as stored on the
// visitor row (browser, os, device_type).
struct UserAgentInfo {
  std::string browser;      // "Edge", "Chrome", "Firefox", "Safari" or "Unknown"
  std::string os;           // "Windows", "macOS", "Android", "iOS", "Linux" or "Unknown"
  std::string device_type;  // "mobile", "tablet" or "desktop"
};

// Classifies a User-Agent header by substring tests on its lower-case form,
// each of the three fields taking the first rule that matches:
//   device: "mobile"/"android"/"iphone" -> mobile, "ipad"/"tablet" -> tablet,
//           else desktop;
//   os:     "windows", "mac os", "android", "iphone"/"ipad", "linux", else
//           Unknown;
//   browser: "edg/", "chrome/", "firefox/", "safari/" (without "chrome/"),
//           else Unknown.
UserAgentInfo ParseUA(std::string_view user_agent);

}  // namespace quendal
