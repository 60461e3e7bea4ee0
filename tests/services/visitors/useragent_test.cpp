/*
 * Feeds user agent strings to ParseUA and compares the browser, system and device type it reports.
 * The three are judged separately, so one string can give a pair that looks odd, such as macOS
 * with a mobile device.
 */
#include "services/visitors/useragent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal {
namespace {

TEST(ParseUA, Cases) {
  struct Case {
    const char* name;
    std::string ua;
    std::string browser, os, device;
  };
  // Many strings name several browsers, so precedence matters: the first holds Chrome/, Safari/
  // and Edg/ and must give Edge, and Chrome in turn wins over Safari. Likewise Android wins over
  // the Linux in the same string. The iPhone string contains "Mac OS X" and gives macOS, while the
  // iPad string without it gives iOS. Text that matches no rule falls back to Unknown and desktop.
  const std::vector<Case> cases = {
      {"edge on windows desktop",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.2210.91",
       "Edge", "Windows", "desktop"},
      {"edge rules in any letter case", "WINDOWS CHROME/1 SAFARI/1 EDG/1", "Edge", "Windows", "desktop"},
      {"chrome on android phone",
       "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile "
       "Safari/537.36",
       "Chrome", "Android", "mobile"},
      {"android tablet without mobile is still mobile",
       "Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
       "Safari/537.36",
       "Chrome", "Android", "mobile"},
      {"iphone names mac os: system macOS, device mobile",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.1 Mobile/15E148 Safari/604.1",
       "Safari", "macOS", "mobile"},
      {"ipad without mac os or mobile", "Mozilla/5.0 (iPad; CPU OS 17_1) Safari/604.1", "Safari", "iOS", "tablet"},
      {"firefox on linux", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox",
       "Linux", "desktop"},
      {"safari on mac",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
       "Safari/605.1.15",
       "Safari", "macOS", "desktop"},
      {"generic tablet word", "SomeReader/1.0 (Tablet)", "Unknown", "Unknown", "tablet"},
      {"chrome without slash is not chrome", "chrome safari", "Unknown", "Unknown", "desktop"},
      {"empty", "", "Unknown", "Unknown", "desktop"},
  };
  for (const auto& c : cases) {
    const UserAgentInfo got = ParseUA(c.ua);
    EXPECT_EQ(got.browser, c.browser) << c.name;
    EXPECT_EQ(got.os, c.os) << c.name;
    EXPECT_EQ(got.device_type, c.device) << c.name;
  }
}

}  // namespace
}  // namespace quendal
