// The logos' form fields and files: what the settings save accepts, what an
// upload refuses, and that an upload never replaces the live image before
// the form is saved, while the save removes what it no longer names.
#include "services/branding/logo_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "services/admin/admin_settings.h"
#include "services/chat_test_env.h"
#include "services/pages/site_embed_store.h"
#include "support/test_images.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

// The map is captured by copy, because callers pass temporaries that are gone before a stored
// lookup might run. A missing key gives an empty text, so an absent field and a blank one look the
// same to the parser.
FormLookup Lookup(const Fields& f) {
  return [f](std::string_view key) {
    auto it = f.find(std::string(key));
    return it == f.end() ? std::string() : it->second;
  };
}

std::vector<std::string> LogoFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing directory gives an empty list instead of an exception. The names
  // are sorted afterwards because directory order is unspecified.
  for (const auto& e : fs::directory_iterator("cache/logo", ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LogoFilesTest : public testing::ChatDbTest {
 protected:
  // The base class sets up first and tears down last, so both resets run while its environment
  // stands. Resetting on both sides keeps one test's embed state from reaching the next.
  void SetUp() override {
    ChatDbTest::SetUp();
    ResetSiteEmbedForTesting();
  }
  void TearDown() override {
    ResetSiteEmbedForTesting();
    ChatDbTest::TearDown();
  }
  // A settings save that changes nothing but the logos.
  static Status SaveLogos(const Fields& f) {
    return SaveAdminSettings({.app_name = "Desk", .language_default = "en", .logo_form = Lookup(f)});
  }
};

// Two groups of the same fields go in, the second under the prefix "user_", and each value comes
// out in one stored form or as a default.
TEST_F(LogoFilesTest, FormGroupsTakeTheirNormalForms) {
  Result<LogoForm> form = ParseLogoForm(Lookup({{"logo_type", " text "},
                                                {"logo", std::string(70, 'a')},
                                                {"logo_icon", "bx bx-home"},
                                                {"logo_icon_color", "abc"},
                                                {"logo_icon_shape", "CIRCLE"},
                                                {"logo_icon_size", "10"},
                                                {"logo_font_size", "100"},
                                                {"logo_text_color", "Auto"},
                                                {"user_logo_type", "image"},
                                                {"user_logo", "/cache/logo/user_logo.1.PNG"},
                                                {"user_logo_icon", "fa-home"},
                                                {"user_logo_icon_size", "big"},
                                                {"user_logo_text_color", "#ABCDEF"}}));
  ASSERT_TRUE(form.ok()) << form.error().message;
  EXPECT_EQ(form->site.type, "text");
  // The text is cut to 64 characters, here without an ellipsis.
  EXPECT_EQ(form->site.logo, std::string(64, 'a'));
  EXPECT_EQ(form->site.icon, "bx-home");
  // Three hex digits without a hash are doubled, "abc" to "aabbcc", and get the hash.
  EXPECT_EQ(form->site.icon_color, "#aabbcc");
  EXPECT_EQ(form->site.icon_shape, "circle");
  // Numbers outside the range move to its nearest end: icon size 10 becomes 16, font size 100
  // becomes 36.
  EXPECT_EQ(form->site.icon_size, 16);
  EXPECT_EQ(form->site.font_size, 36);
  // "Auto" in any case is stored as an empty text.
  EXPECT_EQ(form->site.text_color, "");
  EXPECT_EQ(form->user.type, "image");
  EXPECT_EQ(form->user.logo, "/cache/logo/user_logo.1.PNG");
  // "fa-home" is dropped without an error, while "bx bx-home" above was reduced to its second
  // class.
  EXPECT_EQ(form->user.icon, "");
  // Text that is no number gives the default 28, not the lower end of the range; the missing font
  // size below gives 16 in the same way.
  EXPECT_EQ(form->user.icon_size, 28);
  EXPECT_EQ(form->user.font_size, 16);
  EXPECT_EQ(form->user.text_color, "#abcdef");

  // A blank text logo is the brand's.
  Result<LogoForm> blank = ParseLogoForm(Lookup({}));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->site.logo, "Quendal");

  // Image mode needs a usable path. The file name is compared with its case, so "SITE_LOGO.png"
  // fails although it lies in the right folder.
  const std::vector<Fields> refused = {
      {{"logo_type", "image"}},
      {{"logo_type", "image"}, {"logo", "https://cdn.test/brand.png"}},  // not a site_logo. file
      {{"logo_type", "image"}, {"logo", "/cache/logo/../config.json"}},
      {{"logo_type", "image"}, {"logo", "/cache/logo/SITE_LOGO.png"}},
      {{"user_logo_type", "image"}, {"user_logo", "https://cdn.test/site_logo.png"}},
  };
  for (const Fields& f : refused) {
    Result<LogoForm> r = ParseLogoForm(Lookup(f));
    // The first value in key order is printed: the path where "logo" is set, since it sorts before
    // "logo_type", and "image" in the row without one.
    ASSERT_FALSE(r.ok()) << f.begin()->second;
    EXPECT_EQ(r.error().message, kLogoErrImageRequired);
  }
  // A site logo may lie on another host, as long as its file name starts with "site_logo.".
  EXPECT_TRUE(ParseLogoForm(Lookup({{"logo_type", "image"}, {"logo", "//cdn.test/site_logo.png"}})).ok());
}

TEST_F(LogoFilesTest, UploadRefusalsAndSurfaces) {
  const std::string png = testing::SolidPng(40, 20);
  struct Case {
    std::string name;
    std::string file_name;
    std::string data;
    std::string refusal;
  };
  // The refusals are message keys, not translated text. The name and the content are judged
  // separately, so a PNG called .svg and an SVG called .png both fail. The extension is looked for
  // after the last slash, so "my.dir/logo" has none.
  const std::vector<Case> cases = {
      {"svg name", "logo.svg", png, "admin.logo.err_ext"},
      {"svg content named png", "logo.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "admin.logo.err_ext"},
      {"dot in a folder only", "my.dir/logo", png, "admin.logo.err_ext"},
      {"empty", "logo.png", "", "admin.logo.err_empty"},
      {"over the cap", "logo.png", png + std::string(kLogoMaxBytes, '\0'), "admin.logo.err_too_large"},
  };
  for (const Case& c : cases) {
    Result<LogoUpload> r = StoreLogoUpload("", c.file_name, c.data, 1);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.refusal) << c.name;
  }
  std::string at_cap = png;
  // Filled up to exactly the cap, which is still accepted.
  at_cap.resize(kLogoMaxBytes, '\0');
  Result<LogoUpload> pub = StoreLogoUpload("", "Brand.PNG", at_cap, 7);
  ASSERT_TRUE(pub.ok()) << pub.error().message;
  // An empty surface means public, the extension is put in lower case, and the last argument
  // becomes the number in the name.
  EXPECT_EQ(pub->url, "/cache/logo/site_logo.7.png");
  EXPECT_EQ(pub->surface, "public");
  Result<LogoUpload> user = StoreLogoUpload(" USER ", "b.webp", png, 8);
  ASSERT_TRUE(user.ok());
  // The surface is trimmed and read in any case. The extension comes from the uploaded name, even
  // though these bytes are PNG.
  EXPECT_EQ(user->url, "/cache/logo/user_logo.8.webp");
  EXPECT_EQ(user->surface, "user");
  EXPECT_EQ(LogoFileForName("site_logo.7.png"), "cache/logo/site_logo.7.png");
  // "site_logo.9.png" is well formed but was never stored, so a name must also belong to an
  // existing file.
  for (const char* bad : {"SITE_LOGO.7.png", "../config.json", "other.png", "site_logo.7.svg", "site_logo.9.png"}) {
    EXPECT_EQ(LogoFileForName(bad), "") << bad;
  }
}

TEST_F(LogoFilesTest, AnUnsavedUploadLeavesTheLiveLogoAndTheSaveCleansUp) {
  const std::string png = testing::SolidPng(40, 20);
  Result<LogoUpload> first = StoreLogoUpload("public", "a.png", png, 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(SaveLogos({{"logo_type", "image"}, {"logo", first->url}}).ok());
  EXPECT_EQ(GetConfig()->app.logo, "/cache/logo/site_logo.1.png");

  // Two uploads, the form never saved: the live file stays, and only the
  // newest unsaved one is kept beside it.
  ASSERT_TRUE(StoreLogoUpload("public", "b.png", png, 2).ok());
  ASSERT_TRUE(StoreLogoUpload("public", "c.png", png, 3).ok());
  // The third upload removed file 2, which no saved setting named, and spared file 1, which the
  // configuration still shows.
  EXPECT_EQ(LogoFiles(), (std::vector<std::string>{"site_logo.1.png", "site_logo.3.png"}));
  EXPECT_EQ(GetConfig()->app.logo, "/cache/logo/site_logo.1.png");

  // A refused save deletes nothing.
  EXPECT_FALSE(SaveLogos({{"logo_type", "image"}, {"logo", "/cache/logo/user_logo.3.png"}}).ok());
  EXPECT_EQ(LogoFiles().size(), 2u);

  ASSERT_TRUE(SaveLogos({{"logo_type", "image"}, {"logo", "/cache/logo/site_logo.3.png"}}).ok());
  // Now that file 3 is the saved logo, file 1 is no longer named and goes.
  EXPECT_EQ(LogoFiles(), (std::vector<std::string>{"site_logo.3.png"}));

  // A console image beside it; switching the public logo to text removes
  // every public file and leaves the console's.
  Result<LogoUpload> user = StoreLogoUpload("user", "u.png", png, 4);
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(SaveLogos({{"logo_type", "text"}, {"logo", "Desk"}, {"user_logo_type", "image"}, {"user_logo", user->url}})
                  .ok());
  EXPECT_EQ(LogoFiles(), (std::vector<std::string>{"user_logo.4.png"}));
  EXPECT_EQ(GetConfig()->app.user_logo, user->url);
  EXPECT_EQ(GetConfig()->app.logo, "Desk");

  // A console logo that shows the public image keeps that file alive when
  // the public logo turns to text.
  Result<LogoUpload> shared = StoreLogoUpload("public", "s.png", png, 5);
  ASSERT_TRUE(shared.ok());
  ASSERT_TRUE(SaveLogos({{"logo_type", "image"}, {"logo", shared->url}, {"user_logo_type", "image"},
                         {"user_logo", shared->url}})
                  .ok());
  ASSERT_TRUE(SaveLogos({{"logo_type", "text"}, {"user_logo_type", "image"}, {"user_logo", shared->url}}).ok());
  // The clean-up weighs both logos before it deletes: file 5 stays for the console alone, and the
  // earlier "user_logo.4.png" is gone because neither logo names it.
  EXPECT_EQ(LogoFiles(), (std::vector<std::string>{"site_logo.5.png"}));
}

}  // namespace
}  // namespace quendal
