/*
 * Checks how a set of build texts turns into the names, addresses and links that Brand reports.
 * Most tests start from Defaults(), change a field or two and read the outcome through Brand's
 * getters, while NormalizeBrandDefaults() is called directly where the swap of defaults has to be
 * seen apart from the later trimming and fallbacks. The last test writes the process-wide official
 * brand and ends by setting it to the current build's own code and address.
 */
#include "infra/brand.h"

#include <gtest/gtest.h>

#include "config/product_code.h"

namespace quendal {
namespace {

// Filled by position, so the order must follow BrandBuildTexts. The texts are the first brand's
// defaults whatever the code, which is what gives a test with the second code something to swap.
BrandBuildTexts Defaults(const std::string& code) {
  return BrandBuildTexts{code, "Quendal", "Brenholt", "Brenholt", std::string(kBrenholtWebURL),
                         std::string(kBrenholtWebDomain), "en"};
}

TEST(Brand, FirstBrandWithDefaults) {
  const Brand b(Defaults("quendal"));
  EXPECT_FALSE(b.IsNorvix());
  EXPECT_EQ(b.GetProductCode(), "quendal");
  EXPECT_EQ(b.GetProductName(), "Quendal");
  EXPECT_EQ(b.GetProductDisplayName(), "Quendal");
  EXPECT_EQ(b.GetBrandName(), "Brenholt");
  EXPECT_EQ(b.GetBrandTeam(), "Brenholt Team");
  EXPECT_EQ(b.GetBrandURL(), kBrenholtWebURL);
  EXPECT_EQ(b.GetBrandHost(), kBrenholtWebDomain);
  EXPECT_EQ(b.GetDefaultLocale(), "en");
  EXPECT_EQ(b.IMConfigGuideLabel(), "Setup guide");
  EXPECT_EQ(b.IMConfigGuideURL(), kBrenholtGuideURL);
  EXPECT_EQ(b.GetOfficialLinkURL(), std::string(kBrenholtWebURL) + "/?utm_source=quendal");
  EXPECT_EQ(b.GetProductDetailURL(), std::string(kBrenholtWebURL) + "/product-detail?id=quendal&utm_source=quendal");
  EXPECT_EQ(b.GetGeneratorMeta(), "Quendal (" + std::string(kBrenholtWebDomain) + ")");
  const std::string copyright = b.GetCopyrightMeta();
  // Checked by parts, so the wording around them is free to change. The version and release time
  // repeat the literals in VersionTexts and have to be raised together with them.
  for (const char* part : {"Brenholt Team", "Quendal", "quendal", "3.54.0", "20261118"}) {
    EXPECT_NE(copyright.find(part), std::string::npos) << part << " in " << copyright;
  }
}

// The code is trimmed and lower-cased before it is matched, so " NorVix " selects the second
// brand. Unlike the first brand's, its display name carries the code in parentheses.
TEST(Brand, SecondBrandWithDefaultsIsSwapped) {
  const Brand b(Defaults(" NorVix "));
  EXPECT_TRUE(b.IsNorvix());
  EXPECT_EQ(b.GetProductCode(), "norvix");
  EXPECT_EQ(b.GetProductName(), "Ostrel客服系统");
  EXPECT_EQ(b.GetProductDisplayName(), "Ostrel客服系统(norvix)");
  EXPECT_EQ(b.GetBrandName(), "Dravent");
  EXPECT_EQ(b.GetBrandTeam(), "Dravent");
  EXPECT_EQ(b.GetBrandURL(), kDraventWebURL);
  EXPECT_EQ(b.GetBrandHost(), kDraventWebDomain);
  EXPECT_EQ(b.GetDefaultLocale(), "zh-cn");
  EXPECT_EQ(b.IMConfigGuideLabel(), "配置教程");
  EXPECT_EQ(b.IMConfigGuideURL(), kDraventGuideURL);
}

TEST(Brand, ProductCodeOnlyEverYieldsTheTwoCodes) {
  // The whole code has to match: "norvix2" and "nvx" fall back to the first brand just as an empty
  // code does.
  for (const char* code : {"", "quendal", "QUENDAL", "other", "norvix2", "nvx"}) {
    EXPECT_EQ(Brand(Defaults(code)).GetProductCode(), "quendal") << code;
  }
  EXPECT_EQ(Brand(Defaults("\tNORVIX\n")).GetProductCode(), "norvix");
}

// Two stages are told apart here. The swap compares each text exactly with the first brand's
// default; Brand then trims, folds case and fills blanks. So "EN" escapes the swap and ends as
// "en", not as "zh-cn".
TEST(Brand, StartUpSwapComparesExactly) {
  BrandBuildTexts t = Defaults("norvix");
  t.product_name = "My Product";
  t.brand_team = "Brenholt";   // not swapped, but the team rule maps it
  t.default_locale = "EN";     // case differs: not swapped
  t.brand_host = " ";          // blank but not empty: not swapped
  const BrandBuildTexts swapped = NormalizeBrandDefaults(t);
  EXPECT_EQ(swapped.product_name, "My Product");
  EXPECT_EQ(swapped.brand_team, "Brenholt");
  EXPECT_EQ(swapped.default_locale, "EN");
  EXPECT_EQ(swapped.brand_host, " ");
  EXPECT_EQ(swapped.brand_name, "Dravent");

  const Brand b(t);
  EXPECT_EQ(b.GetProductName(), "My Product");
  EXPECT_EQ(b.GetProductDisplayName(), "My Product(norvix)");
  EXPECT_EQ(b.GetBrandTeam(), "Dravent");
  EXPECT_EQ(b.GetDefaultLocale(), "en");
  EXPECT_EQ(b.GetBrandHost(), kDraventWebDomain);  // from the (swapped) address

  // The first brand never swaps.
  BrandBuildTexts first = Defaults("quendal");
  // The swap step leaves the empty name alone, and the fallback to the product name comes from
  // Brand itself.
  first.product_name = "";
  EXPECT_EQ(NormalizeBrandDefaults(first).product_name, "");
  EXPECT_EQ(Brand(first).GetProductName(), "Quendal");
}

// A blank team, the first brand's name and that name followed by "Team" all count as defaults and
// give the chosen brand's own team. Other text is kept, trimmed.
TEST(Brand, TeamRule) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // team text, first brand, second brand
      {"", "Brenholt Team", "Dravent"},
      {" Brenholt ", "Brenholt Team", "Dravent"},
      {"Brenholt Team", "Brenholt Team", "Dravent"},
      {" Acme Crew ", "Acme Crew", "Acme Crew"},
  };
  for (const auto& [team, first, second] : cases) {
    BrandBuildTexts a = Defaults("quendal");
    a.brand_team = team;
    BrandBuildTexts b = Defaults("norvix");
    b.brand_team = team;
    EXPECT_EQ(Brand(a).GetBrandTeam(), first) << team;
    EXPECT_EQ(Brand(b).GetBrandTeam(), second) << team;
  }
}

TEST(Brand, AddressAndHostRules) {
  BrandBuildTexts t = Defaults("quendal");
  t.brand_url = " https://maker.example/base/// ";
  t.brand_host = "";
  const Brand b(t);
  EXPECT_EQ(b.GetBrandURL(), "https://maker.example/base");
  EXPECT_EQ(b.GetBrandHost(), "maker.example");
  // The address already has a path, so the query follows it directly; a bare host gets "/?"
  // instead, as in FirstBrandWithDefaults.
  EXPECT_EQ(b.GetOfficialLinkURL(), "https://maker.example/base?utm_source=quendal");
  EXPECT_EQ(b.GetProductDetailURL(),
            "https://maker.example/base/product-detail?id=quendal&utm_source=quendal");

  // With no host text the host is taken from the address, port included but without the path.
  t.brand_url = "http://plain.example:8080/x";
  EXPECT_EQ(Brand(t).GetBrandHost(), "plain.example:8080");
  t.brand_host = " own.host ";
  EXPECT_EQ(Brand(t).GetBrandHost(), "own.host");
  t.brand_url = "///";  // blank once the slashes go: the brand's own address
  t.brand_host = "";
  EXPECT_EQ(Brand(t).GetBrandURL(), kBrenholtWebURL);

  BrandBuildTexts loc = Defaults("quendal");
  loc.default_locale = " ZH-CN ";
  EXPECT_EQ(Brand(loc).GetDefaultLocale(), "zh-cn");
  loc.default_locale = " ";
  EXPECT_EQ(Brand(loc).GetDefaultLocale(), "en");
}

// With a scheme, the query is rebuilt: parameters are sorted by name and every old utm_source
// gives way to one new value. Without a scheme the parameter is only appended, so an old
// utm_source stays. An empty source adds nothing, but the address is still trimmed of blanks and
// trailing slashes.
TEST(AppendUTMSource, Table) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "quendal", ""},
      {"  ", "quendal", ""},
      {" https://a.example/// ", "", "https://a.example"},
      {"https://a.example", " QUENDAL ", "https://a.example/?utm_source=quendal"},
      {"https://a.example/p?utm_source=old&b=2&a=1#top", "quendal",
       "https://a.example/p?a=1&b=2&utm_source=quendal#top"},
      {"https://a.example/?utm_source=x&utm_source=y", "q", "https://a.example/?utm_source=q"},
      {"https://a.example/?k=a+b&k=c", "q", "https://a.example/?k=a+b&k=c&utm_source=q"},
      {"HTTPS://A.example", "q", "https://A.example/?utm_source=q"},
      {"a.example/path/", "q", "a.example/path/?utm_source=q"},
      {"a.example/?utm_source=x", "q", "a.example/?utm_source=x&utm_source=q"},
      {"a.example", "a b&c", "a.example/?utm_source=a+b%26c"},
  };
  for (const auto& [address, source, want] : cases) {
    EXPECT_EQ(AppendUTMSource(address, source), want) << address << " / " << source;
  }
}

TEST(Brand, VersionTexts) {
  EXPECT_EQ(AppVersion(), "3.54.0");
  EXPECT_EQ(AppReleaseTime(), "20261118");
}

TEST(Brand, CurrentBuildAndOfficialBrand) {
  // The default build is the first brand.
  EXPECT_EQ(GetProductCode(), "quendal");
  EXPECT_EQ(GetProductDisplayName(), "Quendal");
  EXPECT_EQ(GetBrandURL(), kBrenholtWebURL);

  SetOfficialBrand(" NORVIX ", "https://x");
  EXPECT_EQ(OfficialProductCode(), "norvix");
  // Empty arguments leave the stored code as it was.
  SetOfficialBrand("", "");
  EXPECT_EQ(OfficialProductCode(), "norvix");
  SetOfficialBrand(GetProductCode(), GetBrandURL());
  EXPECT_EQ(OfficialProductCode(), "quendal");
}

}  // namespace
}  // namespace quendal
