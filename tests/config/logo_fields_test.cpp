// Normal forms of the logo and favicon keys applied at load.
#include <gtest/gtest.h>

#include "config/favicon_path.h"
#include "config/logo_fields.h"
#include "config/product_code.h"

namespace quendal {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The accepted form is one lower-case class beginning with bx-, bxs- or bxl- and going on after
// the hyphen. A bare "bx" word in front is dropped, so "bx bx-home" gives "bx-home", but the same
// word behind it makes the value empty.
TEST(LogoNormalisers, IconClass) {
  const Pairs cases = {
      {"bx-home", "bx-home"},     {"bx bx-home", "bx-home"}, {" BXS-Star ", "bxs-star"},
      {"bxl-github", "bxl-github"}, {"bxx-home", ""},        {"bx-", ""},
      {"bx-home!", ""},           {"fa fa-home", ""},       {"", ""},
      {"bx-home bx", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeLogoIcon(in), want) << in;
}

// Both normalisers agree on a valid colour: three digits are doubled, so "#ABC" becomes "#aabbcc",
// and the hash may be left out. They differ for anything else, where the icon takes the default
// "#002fa7" and the text colour becomes empty.
TEST(LogoNormalisers, Colours) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // input, icon colour, text colour
      {"", "#002fa7", ""},
      {"auto", "#002fa7", ""},
      {"AUTO", "#002fa7", ""},
      {"#ABC", "#aabbcc", "#aabbcc"},
      {"abc", "#aabbcc", "#aabbcc"},
      {" #12AB9f ", "#12ab9f", "#12ab9f"},
      {"#1234", "#002fa7", ""},
      {"#ggg", "#002fa7", ""},
      {"red", "#002fa7", ""},
      {"##abc", "#002fa7", ""},
  };
  for (const auto& [in, icon, text] : cases) {
    EXPECT_EQ(NormalizeLogoIconColor(in), icon) << in;
    EXPECT_EQ(NormalizeLogoTextColor(in), text) << in;
  }
}

TEST(LogoNormalisers, ShapeAndSizes) {
  EXPECT_EQ(NormalizeLogoIconShape(" Circle "), "circle");
  EXPECT_EQ(NormalizeLogoIconShape("round"), "square");
  // The arguments after the value are the default, the minimum and the maximum. Zero and negative
  // sizes take the default, not the minimum: -3 gives 28, while 1 is raised to 16 and 49 is cut to
  // 48.
  const std::vector<std::tuple<int64_t, int64_t>> icon = {{0, 28}, {-3, 28}, {1, 16}, {16, 16}, {30, 30}, {49, 48}};
  for (const auto& [in, want] : icon) EXPECT_EQ(ClampLogoSize(in, 28, 16, 48), want) << in;
  EXPECT_EQ(ClampLogoSize(0, 16, 12, 36), 16);
  EXPECT_EQ(ClampLogoSize(100, 16, 12, 36), 36);
}

// A local path must name site_logo or user_logo directly in /cache/logo/; letter case matters in
// the name but not in the extension. An address starting with "//" gets "https:" in front, and the
// 520-character one at the end is refused for its length.
TEST(LogoNormalisers, ImageAddress) {
  const Pairs cases = {
      {"/cache/logo/site_logo.png", "/cache/logo/site_logo.png"},
      {" /cache/logo/user_logo.WEBP ", "/cache/logo/user_logo.WEBP"},
      {"/cache/logo/Site_logo.png", ""},
      {"/cache/logo/other.png", ""},
      {"/cache/logo/site_logo.svg", ""},
      {"/cache/logo/a/site_logo.png", ""},
      {"/cache/logo/site_logo..png", ""},
      {"//cdn.example/logo.png", "https://cdn.example/logo.png"},
      {"HTTP://cdn.example/Logo.png", "HTTP://cdn.example/Logo.png"},
      {"https://cdn.example/a b.png", ""},
      {"javascript:alert(1)", ""},
      {"/static/logo.png", ""},
      {"https://cdn.example/" + std::string(500, 'a'), ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeLogoImageURL(in), want) << in;
}

TEST(NormalizeAppLogoFields, PublicTextLogoTakesTheBrandTextWhenBlank) {
  // The product code decides the brand text and outlives the test, so it is set here and set back
  // at the end.
  SetOfficialProductCode("quendal");
  AppConfig app;
  NormalizeAppLogoFields(app);
  EXPECT_EQ(app.logo_type, "text");
  EXPECT_EQ(app.logo, "Quendal");
  EXPECT_EQ(app.logo_icon_color, "#002fa7");
  EXPECT_EQ(app.logo_icon_shape, "square");
  EXPECT_EQ(app.logo_icon_size, 28);
  EXPECT_EQ(app.logo_font_size, 16);
  // The console logo is not configured, so its keys stay empty.
  EXPECT_FALSE(UserLogoConfigured(app));
  EXPECT_EQ(app.user_logo_type, "");
  // An unconfigured console logo keeps size 0 instead of taking the default 28.
  EXPECT_EQ(app.user_logo_icon_size, 0);

  SetOfficialProductCode("norvix");
  AppConfig second;
  NormalizeAppLogoFields(second);
  EXPECT_EQ(second.logo, "Ostrel客服(Norvix)");
  SetOfficialProductCode("quendal");
}

TEST(NormalizeAppLogoFields, InvalidImagesFallBackToText) {
  AppConfig app;
  app.logo_type = " image ";
  app.logo = "/cache/logo/site_logo.png";
  app.user_logo_type = "image";
  app.user_logo = "ftp://x/y.png";
  NormalizeAppLogoFields(app);
  EXPECT_EQ(app.logo_type, "image");
  EXPECT_EQ(app.logo, "/cache/logo/site_logo.png");
  EXPECT_EQ(app.user_logo_type, "text");
  EXPECT_EQ(app.user_logo, "");  // no brand text for the console logo
  EXPECT_EQ(app.user_logo_icon_color, "#002fa7");

  AppConfig bad;
  bad.logo_type = "image";
  bad.logo = "/etc/passwd";
  NormalizeAppLogoFields(bad);
  EXPECT_EQ(bad.logo_type, "text");
  // Unlike the blank text logo in the test above, a refused image leaves the text empty and does
  // not take the brand text.
  EXPECT_EQ(bad.logo, "");
}

TEST(NormalizeAppLogoFields, ConsoleLogoCountsAsConfiguredBySizeAlone) {
  AppConfig app;
  // One size is enough to have the other console keys filled in: 50 is cut to 36 and the unset
  // icon size becomes 28.
  app.user_logo_font_size = 50;
  EXPECT_TRUE(UserLogoConfigured(app));
  NormalizeAppLogoFields(app);
  EXPECT_EQ(app.user_logo_type, "text");
  EXPECT_EQ(app.user_logo_font_size, 36);
  EXPECT_EQ(app.user_logo_icon_size, 28);
}

// The file must lie directly in /cache/favicon/; web addresses are refused here, though logos
// accept them.
TEST(FaviconWebPath, Table) {
  const Pairs cases = {
      {"/cache/favicon/favicon.ico", "/cache/favicon/favicon.ico"},
      {" /cache/favicon/a.JPEG ", "/cache/favicon/a.JPEG"},
      {"/cache/favicon/a.webp", "/cache/favicon/a.webp"},
      {"/cache/favicon/", ""},
      {"/cache/favicon/a/b.png", ""},
      {"/cache/favicon/a\\b.png", ""},
      {"/cache/favicon/..png", ""},
      {"/cache/favicon/a.svg", ""},
      {"/cache/favicon/noext", ""},
      {"/cache/logo/a.png", ""},
      {"https://x/a.png", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeFaviconWebPath(in), want) << in;
}

}  // namespace
}  // namespace quendal
