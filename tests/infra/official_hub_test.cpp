/*
 * Checks how the official hub is chosen from a product code and a brand address, how request
 * addresses and file names are derived, and which package addresses are accepted. The brand and
 * the override are state shared by the whole process, so the fixture puts both back after each
 * test. Tests whose answers depend on the override set it, or empty it, before they read an
 * address.
 */
#include "infra/official_hub.h"

#include <gtest/gtest.h>

#include "config/product_code.h"
#include "infra/brand.h"
#include "infra/official_hub_testing.h"

namespace quendal {
namespace {

class OfficialHubTest : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion has ended the test early, so neither the override nor the
  // brand carries over into the next test.
  void TearDown() override {
    RestoreOfficialHubOverrideForTesting();
    SetOfficialBrand(GetProductCode(), GetBrandURL());
  }
};

TEST_F(OfficialHubTest, TheHubFollowsTheProductCodeAndTheBrandAddress) {
  const struct {
    const char* code;
    const char* brand;
    std::string_view hub;
  } cases[] = {
      {"NorVix ", "https://example.com", kDraventWebURL},
      {"nvx-lite", "", kDraventWebURL},
      {"quendal", "https://WWW.DRAVENT.CN/", kDraventWebURL},
      {"quendal", "https://example.com", kBrenholtWebURL},
      {"", "", kBrenholtWebURL},
  };
  // "NorVix " matches despite its capitals and trailing blank, and for "quendal" the brand's host
  // alone decides, also in capitals. With no match on either side the result is kBrenholtWebURL.
  for (const auto& c : cases) EXPECT_EQ(ResolveOfficialHubByProduct(c.code, c.brand), c.hub) << c.code << c.brand;

  SetOfficialBrand("norvix", "");
  EXPECT_EQ(OfficialHubURL(), kDraventWebURL);
  SetOfficialBrand("", "https://example.com");  // an empty code keeps the previous one
  EXPECT_EQ(OfficialProductCode(), "norvix");
  EXPECT_EQ(OfficialHubURL(), kDraventWebURL);
}

TEST_F(OfficialHubTest, RequestAddressesDropBlankPairsAndSortTheKeys) {
  SetOfficialHubOverrideForTesting("http://127.0.0.1:8101");
  // The blank value drops its whole pair, and the rest come out by key, current before product,
  // whatever order they were given in.
  EXPECT_EQ(OfficialHubAPIURL("api/v1/version",
                              {{"product", "quendal"}, {"current", "3.54.0"}, {"release", "20261118"}, {"blank", " "}}),
            "http://127.0.0.1:8101/api/v1/version?current=3.54.0&product=quendal&release=20261118");
  EXPECT_EQ(OfficialHubAPIURL("//api/v1/notices", {}), "http://127.0.0.1:8101/api/v1/notices");
  // The "&" must be escaped, or the value would end early and "c" would become a key of its own.
  EXPECT_EQ(OfficialHubAPIURL("/x", {{"q", "a b&c"}}), "http://127.0.0.1:8101/x?q=a+b%26c");
  SetOfficialHubOverrideForTesting("");
  SetOfficialBrand("quendal", "https://example.com");
  EXPECT_EQ(OfficialHubAPIURL("/api/v1/ipgeo", {{"kind", "v4"}}), std::string(kBrenholtWebURL) + "/api/v1/ipgeo?kind=v4");
}

TEST_F(OfficialHubTest, FieldReadersNeverFail) {
  const auto data = nlohmann::json::parse(
      R"({"s":"text","n":1048576.9,"q":"1048576","neg":-3.7,"null":null,"b":true,"big":1e300,"i":42})");
  EXPECT_EQ(JSONStringField(data, "s"), "text");
  EXPECT_EQ(JSONStringField(data, "missing"), "");
  EXPECT_EQ(JSONStringField(data, "null"), "");
  EXPECT_EQ(JSONStringField(data, "i"), "42");
  // Fractions are cut toward zero, not rounded: 1048576.9 gives 1048576 and -3.7 gives -3.
  EXPECT_EQ(JSONInt64Field(data, "n"), 1048576);
  // Text holding digits is not parsed, although the string reader does turn the integer 42 into
  // "42".
  EXPECT_EQ(JSONInt64Field(data, "q"), 0);
  EXPECT_EQ(JSONInt64Field(data, "neg"), -3);
  EXPECT_EQ(JSONInt64Field(data, "b"), 0);
  // 1e300 does not fit in 64 bits, and a plain cast would be undefined behaviour.
  EXPECT_EQ(JSONInt64Field(data, "big"), 0);
  EXPECT_EQ(JSONInt64Field(data, "i"), 42);
  EXPECT_EQ(JSONInt64Field(nlohmann::json::array(), "i"), 0);
}

TEST_F(OfficialHubTest, AStandardBuildTrustsNoLoopbackAddress) {
  SetOfficialHubOverrideForTesting("");  // as a standard build
  SetOfficialBrand("quendal", "https://example.com");
  for (const auto& t : OfficialOTAAllowedHosts()) {
    EXPECT_NE(t.host, "localhost");
    EXPECT_NE(t.host, "127.0.0.1");
  }
  for (const char* url : {"http://127.0.0.1:8101/pkg.zip", "http://localhost:8101/pkg.zip", "http://10.0.0.5/x.zip",
                          "ftp://www.brenholt.com/x.zip"}) {
    EXPECT_FALSE(IsAllowedOTAPackageURL(url)) << url;
  }
  // The maker's and the brand's hosts pass on any port without a lookup.
  for (const char* url : {"https://www.brenholt.com:8443/x.zip", "https://www.dravent.cn/x.zip"}) {
    EXPECT_TRUE(IsAllowedOTAPackageURL(url)) << url;
  }
  // A test build's loopback hub is trusted on its own port only.
  SetOfficialHubOverrideForTesting("http://127.0.0.1:18101");
  EXPECT_TRUE(IsAllowedOTAPackageURL("http://127.0.0.1:18101/files/a.zip"));
  EXPECT_FALSE(IsAllowedOTAPackageURL("http://127.0.0.1:3306/"));
  EXPECT_FALSE(IsAllowedOTAPackageURL("http://localhost:18101/"));
}

TEST_F(OfficialHubTest, SafeFileNamesKeepOnlyTheLastSegment) {
  EXPECT_EQ(FilepathBaseSafe("a\\b/c.zip "), "c.zip");
  EXPECT_EQ(FilepathBaseSafe(" plain.zip"), "plain.zip");
  EXPECT_EQ(FilepathBaseSafe("..\\..\\etc\\passwd"), "passwd");
  EXPECT_EQ(DefaultOTAFilenameFromURL("https://h.test/files/ip2region_v4.zip?x=1"), "ip2region_v4.zip");
  EXPECT_EQ(DefaultOTAFilenameFromURL("https://h.test/"), "");
  EXPECT_EQ(DefaultOTAFilenameFromURL("https://h.test"), "");
  // A last segment of "." names a directory, so it gives no file name.
  EXPECT_EQ(DefaultOTAFilenameFromURL("https://h.test/a/."), "");
  EXPECT_EQ(DefaultOTAFilenameFromURL("::bad::"), "");
}

}  // namespace
}  // namespace quendal
