#include "services/visitors/geo_label.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal {
namespace {

struct Place {
  std::string country, region, city, code;
};

struct LabelCase {
  Place place;
  std::string zh, zh_short, en, en_short;
};

TEST(GeoLabel, ChineseAndEnglishLabelsOfAPlace) {
  const std::vector<LabelCase> cases = {
      {{"中国", "广东省", "深圳市", "CN"}, "中国 · 广东省 · 深圳市", "深圳市", "China · Guangdong · Shenzhen", "Shenzhen"},
      // Repeated names once; in English the country's name comes from its
      // code and a name no table holds stays as it is.
      {{"新加坡", "新加坡", "新加坡", "SG"}, "新加坡", "新加坡", "Singapore · 新加坡", "新加坡"},
      // Chinese compares byte for byte, English without letter case.
      {{"Singapore", "Singapore", "SINGAPORE", "SG"}, "Singapore · SINGAPORE", "SINGAPORE", "Singapore", "Singapore"},
      {{"中国", "北京", "北京", "CN"}, "中国 · 北京", "北京", "China · Beijing", "Beijing"},
      {{"中国", "北京市", "北京", ""}, "中国 · 北京市 · 北京", "北京", "China · Beijing", "Beijing"},
      // Suffixes: 广西壮族自治区 is in the table, 内蒙古自治区 too; 黔东南州 is in neither.
      {{"中国", "广西壮族自治区", "桂林市", "CN"}, "中国 · 广西壮族自治区 · 桂林市", "桂林市",
       "China · Guangxi · 桂林市", "桂林市"},
      {{"中国", "贵州省", "黔东南州", "cn"}, "中国 · 贵州省 · 黔东南州", "黔东南州", "China · Guizhou · 黔东南州",
       "黔东南州"},
      // The country by its Chinese name when the code is blank or "0".
      {{"中华人民共和国", "", "", "0"}, "中华人民共和国", "中华人民共和国", "China", "China"},
      {{"火星", "", "", ""}, "火星", "火星", "火星", "火星"},
      {{"美国", "加利福尼亚", "", "US"}, "美国 · 加利福尼亚", "加利福尼亚", "United States · 加利福尼亚", "加利福尼亚"},
      {{"", "", "", "LOCAL"}, "本地", "本地", "Local", "Local"},
      {{"内网", "", "", " private "}, "内网", "内网", "Private network", "Private network"},
      {{"", "", "", ""}, "", "", "", ""},
  };
  for (const LabelCase& c : cases) {
    const Place& p = c.place;
    const std::string what = p.country + "|" + p.region + "|" + p.city + "|" + p.code;
    EXPECT_EQ(FormatGeoLabelLang("zh-cn", p.country, p.region, p.city, "电信", p.code), c.zh) << what;
    EXPECT_EQ(FormatGeoShortLang("zh-cn", p.country, p.region, p.city, "电信", p.code), c.zh_short) << what;
    EXPECT_EQ(FormatGeoLabelLang("en", p.country, p.region, p.city, "电信", p.code), c.en) << what;
    EXPECT_EQ(FormatGeoShortLang("en", p.country, p.region, p.city, "电信", p.code), c.en_short) << what;
  }
}

TEST(GeoLabel, EnglishIsChosenForEnAndItsRegionsOnly) {
  for (const char* en : {"en", "EN", "en_US", "en-GB", " en "}) {
    EXPECT_EQ(FormatGeoLabelLang(en, "中国", "", "", "", "CN"), "China") << en;
  }
  for (const char* zh : {"zh", "zh-CN", "fr", "", "eng", "english"}) {
    EXPECT_EQ(FormatGeoLabelLang(zh, "中国", "", "", "", "CN"), "中国") << zh;
  }
}

TEST(GeoLabel, TablesHoldEveryCountryAndPlace) {
  EXPECT_EQ(CountryNamesENCount(), 249u);
  EXPECT_EQ(PlaceNamesENCount(), 164u);
  // Samples from the ends of both tables and names with marks or quotes.
  const std::vector<std::pair<std::string, std::string>> countries = {
      {"AD", "Andorra"}, {"ZW", "Zimbabwe"}, {"AX", "Åland Islands"}, {"CI", "Côte d'Ivoire"},
      {"TR", "Türkiye"}, {"GB", "United Kingdom"}, {"HK", "Hong Kong"}, {"TW", "Taiwan"}};
  for (const auto& [code, name] : countries) {
    EXPECT_EQ(FormatGeoLabelLang("en", "", "", "", "", code), name) << code;
  }
  const std::vector<std::pair<std::string, std::string>> places = {
      {"内网", "Private network"}, {"新疆维吾尔自治区", "Xinjiang"}, {"香港特别行政区", "Hong Kong"},
      {"西安市", "Xi'an"},         {"台北", "Taipei"},                {"宁夏回族自治区", "Ningxia"},
      {"苏州地区", "Suzhou"},       {"锡林郭勒盟", "锡林郭勒盟"},     {" 0 ", ""}};
  for (const auto& [zh, en] : places) EXPECT_EQ(EnglishPlaceName(zh), en) << zh;
}

}  // namespace
}  // namespace quendal
