// Brand texts and product code. The same program is built for one of two
// brands; a product code fixed at build time picks it ("quendal", the first
// brand, or "norvix", the second). The seven build texts come from build
// options (see brand.cpp) and are read-only afterwards; every getter computes
// its answer from them, never fails and takes no lock.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

inline constexpr std::string_view kAppVersion = "3.54.0";
inline constexpr std::string_view kAppReleaseTime = "20261118";

// The program's version and release texts.
std::string AppVersion();
std::string AppReleaseTime();

// Build constants of the two makers.
inline constexpr std::string_view kBrenholtWebURL = "https://www.brenholt.com";
inline constexpr std::string_view kBrenholtWebDomain = "www.brenholt.com";
inline constexpr std::string_view kBrenholtGuideURL = "https://forum.brenholt.com/t/im-notification-setup";
inline constexpr std::string_view kDraventWebURL = "https://www.dravent.cn";
inline constexpr std::string_view kDraventWebDomain = "www.dravent.cn";
inline constexpr std::string_view kDraventGuideURL = "https://bbs.dravent.cn/t/dingtalk-feishu-telegram-robots";

// The seven texts fixed when the program is built.
struct BrandBuildTexts {
  std::string product_code;
  std::string product_name;
  std::string brand_name;
  std::string brand_team;
  std::string brand_url;
  std::string brand_host;
  std::string default_locale;
};

// The texts given by this build's options.
BrandBuildTexts BuildOptionTexts();

// The start-up swap of the second brand: in a "norvix" build, texts that still
// hold the first brand's defaults (exact, case-sensitive comparison) become the
// second brand's. Other builds and other values pass unchanged.
BrandBuildTexts NormalizeBrandDefaults(BrandBuildTexts texts);

// The getters over one set of build texts (after the swap). The process-wide
// brand is CurrentBrand(); tests build others.
class Brand {
 public:
  // Applies NormalizeBrandDefaults to `texts`.
  explicit Brand(BrandBuildTexts texts);

  // True when the product code, trimmed, equals "norvix" ignoring case.
  bool IsNorvix() const;
  // "norvix" or "quendal".
  std::string GetProductCode() const;
  // The product name: the build's name trimmed, else the brand's.
  std::string GetProductName() const;
  // GetProductName, followed by "(" code ")" in the norvix build.
  std::string GetProductDisplayName() const;
  // The maker's name: the build's trimmed, else the brand's.
  std::string GetBrandName() const;
  // The maker's team text (stock values map to the brand's team text).
  std::string GetBrandTeam() const;
  // The maker's web address without trailing "/"; the brand's when blank.
  std::string GetBrandURL() const;
  // GetBrandURL with utm_source set to the product code.
  std::string GetOfficialLinkURL() const;
  // The product's page on the maker's site, with id and utm_source.
  std::string GetProductDetailURL() const;
  // The host part of the maker's web site.
  std::string GetBrandHost() const;
  // The default language code, lower case.
  std::string GetDefaultLocale() const;
  // "<product name> (<brand host>)".
  std::string GetGeneratorMeta() const;
  // One-line attribution with team, product, code, version and release.
  std::string GetCopyrightMeta() const;
  // Address and label of the maker's IM-channel setup guide.
  std::string IMConfigGuideURL() const;
  std::string IMConfigGuideLabel() const;

  const BrandBuildTexts& texts() const { return texts_; }

 private:
  BrandBuildTexts texts_;
};

// The brand of this build (built once, immutable).
const Brand& CurrentBrand();

// `address` carrying the query key utm_source = `source` (trimmed, lower
// case): set in the query of an absolute address (keys re-encoded in sorted
// order, empty path becomes "/"), else appended as plain text.
std::string AppendUTMSource(std::string_view address, std::string_view source);

// Getters of the current brand.
bool IsNorvix();
std::string GetProductCode();
std::string GetProductName();
std::string GetProductDisplayName();
std::string GetBrandName();
std::string GetBrandTeam();
std::string GetBrandURL();
std::string GetOfficialLinkURL();
std::string GetProductDetailURL();
std::string GetBrandHost();
std::string GetDefaultLocale();
std::string GetGeneratorMeta();
std::string GetCopyrightMeta();
std::string IMConfigGuideURL();
std::string IMConfigGuideLabel();

// Start-up: records the product code (trimmed, lower case; an empty code keeps
// the previous one) for the configuration's site-name and logo rules.
// The update hub's base follows from the recorded code and `brand_url`
// (infra/official_hub.h).
void SetOfficialBrand(std::string_view product_code, std::string_view brand_url);

}  // namespace quendal
