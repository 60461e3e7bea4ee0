/*
 * Sorts a User-Agent text into device, system and browser by three independent chains of substring
 * tests, in which the order of the tests matters.
 */
#include "services/visitors/useragent.h"

#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

// Case-sensitive, so needles must be written in lower case to match the lowered text.
bool Has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

UserAgentInfo ParseUA(std::string_view user_agent) {
  const std::string ua = text::AsciiLower(user_agent);
  UserAgentInfo info;

  if (Has(ua, "mobile") || Has(ua, "android") || Has(ua, "iphone")) {
    info.device_type = "mobile";
  } else if (Has(ua, "ipad") || Has(ua, "tablet")) {
    info.device_type = "tablet";
  } else {
    info.device_type = "desktop";
  }

  if (Has(ua, "windows")) {
    info.os = "Windows";
  } else if (Has(ua, "mac os")) {
    info.os = "macOS";
  } else if (Has(ua, "android")) {
    // Has to come before the Linux test, because Android agents usually name Linux too.
    info.os = "Android";
  } else if (Has(ua, "iphone") || Has(ua, "ipad")) {
    info.os = "iOS";
  } else if (Has(ua, "linux")) {
    info.os = "Linux";
  } else {
    info.os = "Unknown";
  }

  // Edge agents also carry "chrome/" and "safari/", so this test must come first.
  if (Has(ua, "edg/")) {
    info.browser = "Edge";
  } else if (Has(ua, "chrome/")) {
    info.browser = "Chrome";
  } else if (Has(ua, "firefox/")) {
    info.browser = "Firefox";
  } else if (Has(ua, "safari/")) {  // "chrome/" is ruled out above
    info.browser = "Safari";
  } else {
    info.browser = "Unknown";
  }
  return info;
}

}  // namespace quendal
