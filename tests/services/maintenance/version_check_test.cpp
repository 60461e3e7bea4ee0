/*
 * These tests run the admin version check and the notices relay against a local fake hub, with the
 * clock passed in as a number so that days can pass without waiting. A check either answers from
 * the body cached under the test's root folder or asks the hub, and the request count tells which
 * of the two happened. Dismissals are stored under the same root and only change how an answer is
 * marked. The hub address is a process-wide override, so the fixture sets it before each test and
 * restores it afterwards.
 */
#include "services/maintenance/version_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "infra/official_hub_testing.h"
#include "support/fake_hub.h"

namespace quendal {
namespace {

constexpr const char* kVersionPath = "/api/v1/version";

// The version is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The
// markup in the notes is there for the escaping check further down.
std::string VersionBody(const std::string& latest) {
  return R"({"success":true,"message":"","data":{"current":"3.54.0","has_update":true,"latest":")" + latest +
         R"(","notes":"<b>x</b>"}})";
}

// Unix time of a local wall-clock moment.
int64_t LocalTime(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // or 1 could shift the result by an hour.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own folder, so cached answers and
    // dismissals can't leak from one test into another.
    root_ = (std::filesystem::temp_directory_path() /
             ("version_check_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    std::filesystem::create_directories(root_);
    SetOfficialHubOverrideForTesting(hub_.BaseURL());
  }
  void TearDown() override {
    RestoreOfficialHubOverrideForTesting();
    std::filesystem::remove_all(root_);
  }
  // Hub failures must also come back as status 200, so that is checked on every call. Parsing runs
  // without exceptions: a body that isn't JSON gives a discarded value instead of ending the test
  // with a throw.
  nlohmann::json Check(bool fresh, int64_t now) {
    HubRelayAnswer a = AdminVersionCheck(root_, fresh, now);
    EXPECT_EQ(a.status, 200);
    return nlohmann::json::parse(a.body, nullptr, false);
  }

  testing::FakeHub hub_;
  std::string root_;
  // Noon leaves hours on both sides, so offsets such as 7300 seconds stay within the same local
  // day.
  const int64_t noon_ = LocalTime(2026, 12, 20, 12, 0, 0);
};

TEST_F(VersionCheckTest, OneHubRequestADayUnlessAFreshCheckIsAsked) {
  hub_.SetAnswer(kVersionPath, {.body = VersionBody("3.55.0")});
  EXPECT_EQ(Check(false, noon_)["data"]["latest"], "3.55.0");
  EXPECT_EQ(Check(false, noon_ + 3600)["data"]["latest"], "3.55.0");
  EXPECT_EQ(Check(false, noon_ + 3600)["data"]["latest"], "3.55.0");  // "true" is not fresh
  EXPECT_EQ(hub_.Count(kVersionPath), 1);
  // The whole query string is compared, so a change in the order of its parameters also fails
  // here.
  EXPECT_EQ(hub_.Requests()[0].query, "current=3.54.0&product=quendal&release=20261118");

  hub_.SetAnswer(kVersionPath, {.body = VersionBody("3.56.0")});
  // The hub now offers 3.56.0, but only the fresh check gets past the cached 3.55.0 and sees it.
  EXPECT_EQ(Check(true, noon_ + 7200)["data"]["latest"], "3.56.0");
  EXPECT_EQ(hub_.Count(kVersionPath), 2);
  EXPECT_EQ(Check(false, noon_ + 7300)["data"]["latest"], "3.56.0");  // the fresh answer renewed the cache
  EXPECT_EQ(hub_.Count(kVersionPath), 2);

  // Just after local midnight the day's mark has expired.
  const int64_t late = LocalTime(2026, 12, 20, 23, 59, 0);
  EXPECT_EQ(Check(true, late)["data"]["latest"], "3.56.0");
  // Only 61 seconds have passed since the last request, so it is the change of local date, not the
  // age of the cache, that causes the fourth request.
  Check(false, LocalTime(2026, 12, 21, 0, 0, 1));
  EXPECT_EQ(hub_.Count(kVersionPath), 4);
  // The recorded version is the installed one, not the 3.56.0 that the hub offers.
  EXPECT_EQ(LoadInstallPingState(root_).version, "3.54.0");
  EXPECT_EQ(LoadInstallPingState(root_).product, "quendal");
}

TEST_F(VersionCheckTest, DismissalsMarkTheAnswer) {
  hub_.SetAnswer(kVersionPath, {.body = VersionBody("3.55.0")});
  EXPECT_FALSE(Check(false, noon_)["data"].contains("suppress_prompt"));

  PersistVersionDismiss(root_, "version", "3.55.0", noon_);
  EXPECT_EQ(Check(false, noon_ + 1)["data"]["suppress_prompt"], true);  // the cached answer is marked too
  hub_.SetAnswer(kVersionPath, {.body = VersionBody("3.56.0")});
  // The dismissal names 3.55.0, so it no longer applies once the hub offers 3.56.0.
  EXPECT_FALSE(Check(true, noon_ + 2)["data"].contains("suppress_prompt"));

  PersistVersionDismiss(root_, "Version", "", noon_ + 3);  // no version: nothing but the time changes
  EXPECT_EQ(LoadVersionDismissState(root_).dismissed_version, "3.55.0");
  EXPECT_EQ(LoadVersionDismissState(root_).updated_at, noon_ + 3);

  PersistVersionDismiss(root_, "later", "", noon_ + 10);
  // "later" silences the prompt whatever the version: the answer is 3.56.0 here, while the stored
  // dismissed version is still 3.55.0.
  EXPECT_EQ(Check(false, noon_ + 11)["data"]["suppress_prompt"], true);
  // The quiet period is half open: its last second still suppresses the prompt, and the exact end,
  // checked next, does not.
  EXPECT_EQ(Check(false, noon_ + 10 + kVersionDismissSeconds - 1)["data"]["suppress_prompt"], true);
  EXPECT_FALSE(Check(true, noon_ + 10 + kVersionDismissSeconds)["data"].contains("suppress_prompt"));
}

TEST_F(VersionCheckTest, HubFailuresGiveTheFallbackAndRecordNothing) {
  const nlohmann::json fallback = {{"data", {{"current", "3.54.0"}, {"has_update", false}, {"latest", ""}}},
                                   {"message", ""},
                                   {"success", true}};
  // The body is a valid answer, so only the status can make this check fall back.
  hub_.SetAnswer(kVersionPath, {.status = 500, .body = VersionBody("3.55.0")});
  EXPECT_EQ(Check(false, noon_), fallback);
  // The answer is good but arrives after 16 seconds, which is longer than the check waits. This
  // makes the test itself slow.
  hub_.SetAnswer(kVersionPath, {.body = VersionBody("3.55.0"), .delay = std::chrono::seconds(16)});
  EXPECT_EQ(Check(false, noon_), fallback);
  // Without a mark for the day, a failed check doesn't use up the daily request, and the next one
  // asks the hub again.
  EXPECT_FALSE(InstallPingDoneToday(root_, noon_));
  SetOfficialHubOverrideForTesting("http://127.0.0.1:1");  // nothing listens
  EXPECT_EQ(Check(false, noon_), fallback);
  PersistVersionDismiss(root_, "later", "", noon_);
  EXPECT_EQ(Check(false, noon_), fallback);  // the fallback is never marked
}

TEST_F(VersionCheckTest, BodiesAreRelayedAsTheyCameAndOnlyWholeOnesAreCached) {
  hub_.SetAnswer(kVersionPath, {.body = "not json <script>"});
  EXPECT_EQ(AdminVersionCheck(root_, false, noon_).body, "not json <script>");
  // A successful status is enough to mark the day and cache the body, even when it isn't JSON; the
  // second check below is answered without another request.
  EXPECT_TRUE(InstallPingDoneToday(root_, noon_));
  EXPECT_EQ(AdminVersionCheck(root_, false, noon_).body, "not json <script>");
  EXPECT_EQ(hub_.Count(kVersionPath), 1);

  // The marked answer is re-encoded with markup characters escaped.
  hub_.SetAnswer(kVersionPath, {.body = VersionBody("3.55.0")});
  EXPECT_NE(AdminVersionCheck(root_, true, noon_).body.find("\\u003cb\\u003e"), std::string::npos);

  // An answer longer than the cache holds is served whole but not cached, so
  // the next check asks again instead of serving a cut copy.
  const std::string padding(kVersionBodyCacheMax, 'p');
  // The padding alone fills the cache limit, so the JSON around it pushes the body over.
  const std::string long_body = R"({"success":true,"data":{"latest":"3.57.0","pad":")" + padding + R"("}})";
  hub_.SetAnswer(kVersionPath, {.body = long_body});
  EXPECT_EQ(Check(true, noon_ + 5)["data"]["latest"], "3.57.0");
  const int asked = hub_.Count(kVersionPath);
  // The 3.55.0 body from the earlier fresh check must be gone too, or the next check would serve
  // an answer older than the one just relayed.
  EXPECT_EQ(LoadCachedVersionCheckBody(root_), "");
  hub_.SetAnswer(kVersionPath, {.body = VersionBody("3.55.0")});
  EXPECT_EQ(Check(false, noon_ + 6)["data"]["latest"], "3.55.0");
  EXPECT_EQ(hub_.Count(kVersionPath), asked + 1);
  // This answer fits, so it was cached, and the request count stays where it was.
  EXPECT_EQ(Check(false, noon_ + 7)["data"]["latest"], "3.55.0");
  EXPECT_EQ(hub_.Count(kVersionPath), asked + 1);
}

TEST_F(VersionCheckTest, NoticesPassThroughOrFailWithAFixedMessage) {
  // The text after the closing brace makes this invalid JSON, so an exact match proves that the
  // relay doesn't parse and re-encode the body.
  const std::string notices = R"({"success":true,"data":[{"title":"<img src=x onerror=alert(1)>"}]} trailing)";
  hub_.SetAnswer("/api/v1/notices", {.body = notices});
  HubRelayAnswer ok = AdminNoticesProxy();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, notices);
  EXPECT_EQ(hub_.Requests().back().query, "limit=20&product=quendal");

  hub_.SetAnswer("/api/v1/notices", {.status = 503, .body = "{}"});
  HubRelayAnswer down = AdminNoticesProxy();
  // The hub's 503 is not passed on: the caller sees 502 and a fixed message, and the hub's own
  // body is dropped.
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(nlohmann::json::parse(down.body)["message"], "Notices API unavailable.");
  SetOfficialHubOverrideForTesting("http://127.0.0.1:1");
  // A failed connection has its own message, distinct from that of a hub that answers with an
  // error status.
  EXPECT_EQ(nlohmann::json::parse(AdminNoticesProxy().body)["message"], "Failed to fetch notices.");
}

}  // namespace
}  // namespace quendal
