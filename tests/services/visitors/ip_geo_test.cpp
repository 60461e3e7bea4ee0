/*
 * Looks up addresses in small xdb files that each test builds and writes below its own temporary
 * root. InitIPGeo puts an IPv4 and an IPv6 database into service for the whole process, and
 * LookupIPGeo answers from that shared state, so a test has to initialize before it expects data
 * from a file. Loopback and private addresses get fixed answers that need no file. The later tests
 * replace files while the service is in use, checking that a failed reload changes nothing and
 * that lookups on other threads see only the old data, the new data or an empty result.
 */
#include "services/visitors/ip_geo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/xdb_writer.h"

namespace quendal {
namespace {

using testing::BuildXdb;
using testing::WriteBytes;
using testing::XdbSpec;

const IPGeoInfo kShenzhen{"中国", "广东省", "深圳市", "电信", "CN"};
// The region text in V6() has "0" for region, city and ISP; the lookup turns these into empty
// strings.
const IPGeoInfo kDoc{"Docland", "", "", "", "ZZ"};

XdbSpec V4(const std::string& region) {
  return {.ranges = {{"1.0.0.10", "1.0.0.255", "中国|广东省|深圳市|电信|CN"},
                     {"8.8.8.0", "8.8.8.255", region}}};
}

XdbSpec V6() {
  return {.ip_version = 6, .ranges = {{"2001:db8::", "2001:db8::ffff", "Docland|0|0|0|ZZ"}}};
}

// A project root of its own with the files under data/ip2region; the handle
// is cleared again after each test.
class IPGeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel processes out of each other's
    // files.
    root_ = std::filesystem::temp_directory_path() /
            ("ip_geo_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "data/ip2region");
  }
  // Neither name leads to a file, which switches both families off. The databases outlive the
  // fixture, so without this the next test could get answers from this one's files.
  void TearDown() override {
    (void)InitIPGeo(root_.string(), "none", "none");
    std::filesystem::remove_all(root_);
  }
  // Written under a temporary name and renamed into place, as an installer
  // does: a handle in service keeps reading the file it opened.
  void Install(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The temporary file sits next to its target, so the rename stays within one file system and
    // replaces the old file in one step.
    WriteBytes(path + ".part", bytes);
    std::filesystem::rename(path + ".part", path);
  }
  void Write(const std::string& relative, const XdbSpec& spec) { Install((root_ / relative).string(), BuildXdb(spec)); }
  // Empty names select the default files under data/ip2region; relative names are resolved against
  // root_.
  Status Init(std::string_view v4 = "", std::string_view v6 = "") { return InitIPGeo(root_.string(), v4, v6); }

  std::filesystem::path root_;
};

TEST_F(IPGeoTest, LooksUpPlacesFromTheDefaultFiles) {
  Write("data/ip2region/ip2region_v4.xdb", V4("US|0|0|0|US"));
  Write("data/ip2region/ip2region_v6.xdb", V6());
  ASSERT_TRUE(Init().ok());
  struct Case {
    std::string ip;
    IPGeoInfo want;
  };
  const IPGeoInfo local{.country = "本地", .country_code = "LOCAL"};
  const IPGeoInfo private_net{.country = "内网", .country_code = "PRIVATE"};
  const std::vector<Case> cases = {
      {"1.0.0.10", kShenzhen},
      {" 1.0.0.255 ", kShenzhen},
      {"1.0.0.9", {}},  // just below the slot's first record
      {"::ffff:1.0.0.20", kShenzhen},
      {"8.8.8.8", {.country = "US", .country_code = "US"}},
      {"[2001:db8::1]", kDoc},
      {"[2001:db8::1]:443", kDoc},
      {"2001:db9::1", {}},
      {"127.0.0.1", local},
      {"127.255.0.1", local},
      {"::1", local},
      {"[::1]:8080", local},
      {"::ffff:192.168.1.5", private_net},
      {"192.168.1.5", private_net},
      {"10.1.2.3", private_net},
      {"172.16.0.1", private_net},
      {"172.31.255.255", private_net},
      {"169.254.9.9", private_net},
      {"224.0.0.251", private_net},
      {"fe80::1", private_net},
      {"fd12::1", private_net},
      {"ff02::1", private_net},
      {"172.32.0.1", {}},
      {"224.0.1.1", {}},
      {"ff05::1", {}},
      {"", {}},
      {"not an address", {}},
      {"1.0.0.10:80", {}},
  };
  for (const Case& c : cases) {
    const IPGeoInfo got = LookupIPGeo(c.ip);
    EXPECT_EQ(got, c.want) << "'" << c.ip << "' gave " << got.country << "|" << got.region << "|" << got.country_code;
  }
}

TEST_F(IPGeoTest, MissingFilesSwitchFamiliesOffWithoutError) {
  Write("data/custom_v4.xdb", V4("US|0|0|0|US"));
  // The custom path is trimmed before use, and a missing file for one family leaves the other
  // working.
  ASSERT_TRUE(Init("  data/custom_v4.xdb ", "").ok());  // the IPv6 default file is missing
  EXPECT_EQ(LookupIPGeo("1.0.0.50"), kShenzhen);
  EXPECT_EQ(LookupIPGeo("2001:db8::1"), IPGeoInfo{});

  ASSERT_TRUE(Init((root_ / "data/../data/custom_v4.xdb").string(), "missing.xdb").ok());  // absolute
  EXPECT_EQ(LookupIPGeo("1.0.0.50"), kShenzhen);

  ASSERT_TRUE(Init("missing.xdb", "missing.xdb").ok());  // both off: the handle goes
  EXPECT_EQ(LookupIPGeo("1.0.0.50"), IPGeoInfo{});
  EXPECT_EQ(LookupIPGeo("127.0.0.1").country_code, "LOCAL");  // without any database
}

TEST_F(IPGeoTest, AFailedReloadKeepsTheDatabasesInService) {
  Write("data/ip2region/ip2region_v4.xdb", V4("US|0|0|0|US"));
  ASSERT_TRUE(Init().ok());

  struct Bad {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<uint8_t> truncated = BuildXdb(V4("X"));
  // Cut this short, the file cannot satisfy the read of 524288 bytes named in the expected error.
  truncated.resize(1000);
  std::vector<uint8_t> wrong_structure = BuildXdb(V4("X"));
  wrong_structure[0] = 9;
  std::vector<uint8_t> oversized = BuildXdb(V4("X"));  // larger than its 2-byte pointers reach
  // Byte 18 gives the pointer size. Two bytes address at most 256 * 256 - 1 = 65535, and the file
  // is larger than that.
  oversized[18] = 2;
  const std::string path = (root_ / "data/ip2region/ip2region_v4.xdb").string();
  // Messages are compared whole, spelling included, so rewording one breaks this test.
  const std::vector<Bad> bad = {
      {"truncated", truncated, "failed to create v4 config: incomplete read: readed bytes should be 524288"},
      {"wrong structure", wrong_structure, "failed to create v4 config: invalid version: 9"},
      {"oversized", oversized, "failed to create v4 config: xdb file exceeds the maximum supported bytes: 65535"},
      {"wrong family", BuildXdb(V6()),
       "failed to create v4 config: ip verison not match: xdb file " + path +
           " with ip version=IPv6, as IPv4 expected"},
  };
  for (const Bad& b : bad) {
    Install(path, b.bytes);
    const Status st = Init();
    ASSERT_FALSE(st.ok()) << b.name;
    EXPECT_EQ(st.error().message, b.error) << b.name;
    // The broken IPv4 files were built with "X" for this range, so "US" can only come from the
    // database loaded before the loop.
    EXPECT_EQ(LookupIPGeo("8.8.8.8").country, "US") << b.name << ": the old handle answers";
  }
}

// Lookups on many threads while the databases are reloaded again and again:
// every answer comes from the old or the new file (or is empty, for a
// lookup that took the old handle as it closed), and after each reload
// returns the new file answers. Run under ThreadSanitizer too.
TEST_F(IPGeoTest, ConcurrentLookupsDuringReloads) {
  const std::string a = "data/a.xdb", b = "data/b.xdb";
  Write(a, V4("Alpha|0|0|0|AA"));
  Write(b, V4("Beta|0|0|0|BB"));
  ASSERT_TRUE(Init(a, "none").ok());

  std::atomic<bool> stop{false};
  std::atomic<int> odd{0}, answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 24; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string country = LookupIPGeo("8.8.8.8").country;
        // An empty country is allowed because a lookup may hold the old handle just as it closes.
        // Any other name, "Gamma" included, counts as odd.
        if (country != "Alpha" && country != "Beta" && !country.empty()) ++odd;
        ++answered;
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    // File a is in service at the start, so even rounds switch to b and every round really changes
    // the database.
    const bool to_b = round % 2 == 0;
    ASSERT_TRUE(Init(to_b ? b : a, "none").ok());
    EXPECT_EQ(LookupIPGeo("8.8.8.8").country, to_b ? "Beta" : "Alpha");
    // In rounds 0, 5, 10 and so on, a reload from a cut file fails in between, and the file loaded
    // just before must go on answering.
    if (round % 5 == 0) {
      std::vector<uint8_t> cut = BuildXdb(V4("Gamma"));
      cut.resize(300);
      Install((root_ / "data/broken.xdb").string(), cut);
      EXPECT_FALSE(Init("data/broken.xdb", "none").ok());
      EXPECT_EQ(LookupIPGeo("8.8.8.8").country, to_b ? "Beta" : "Alpha");
    }
  }
  while (answered.load() < 1000) std::this_thread::yield();
  // The wait above makes sure that at least 1000 lookups ran, so the zero expected for odd is not
  // the result of idle readers.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd.load(), 0);
}

TEST(IPRegion, ParsesTheFiveFields) {
  struct Case {
    std::string text;
    IPGeoInfo want;
  };
  // Fields are trimmed, and one that is exactly "0" becomes empty, while "00" and "0a" stay.
  // Missing fields are left empty, and those after the fifth are ignored: in the fourth row
  // "extra" and "more" vanish.
  const std::vector<Case> cases = {
      {"中国|广东省|深圳市|电信|CN", kShenzhen},
      {"中国|0|0|0|0", {.country = "中国"}},
      {"中国|广东省|深圳市", {"中国", "广东省", "深圳市", "", ""}},
      {" 美国 | 0 |  |ISP|US|extra|more", {.country = "美国", .isp = "ISP", .country_code = "US"}},
      {"00|0a|0", {.country = "00", .region = "0a"}},
      {"", {}},
      {"||||", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIPRegion(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quendal
