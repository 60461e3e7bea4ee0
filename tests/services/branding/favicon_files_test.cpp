// The site icon: which uploads pass (magic bytes, pixel sizes by each
// format's header, no SVG, the byte cap), and what an upload and a clear
// leave in the configuration and under cache/favicon.
#include "services/branding/favicon_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "infra/i18n/translate.h"
#include "services/chat_test_env.h"
#include "support/test_images.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

// Builds an icon directory without image data: a 6-byte header with the entry count low byte
// first, then 16 bytes for each entry. The cut drops bytes from the end: two entries need 38
// bytes, and a cut of 1 leaves 37.
std::string Ico(const std::vector<std::pair<int, int>>& entries, std::size_t cut = 0) {
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  std::string d("\x00\x00\x01\x00", 4);
  d += static_cast<char>(entries.size() & 0xff);
  d += static_cast<char>(entries.size() >> 8);
  for (auto [w, h] : entries) {
    std::string e(16, '\0');
    // A size of 256 does not fit in one byte and wraps to 0, which the format reads as 256.
    e[0] = static_cast<char>(w & 0xff);
    e[1] = static_cast<char>(h & 0xff);
    d += e;
  }
  return d.substr(0, d.size() - cut);
}

// Low byte first; the value must be from 0 to below 2^24, as the top byte is not masked.
std::string Le24(int v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>(v >> 16)}; }

std::string WebpExtended(int width, int height) {
  std::string d = "RIFF" + std::string(4, '\0') + "WEBP" + "VP8X" + std::string(4, '\0') + std::string(4, '\0');
  // The canvas is stored as size minus one, so 256 is written as 255. Width starts at byte 24,
  // height at byte 27.
  d += Le24(width - 1) + Le24(height - 1);
  return d + std::string(8, '\0');
}

// Recognised as WebP, but it has no VP8X header and its frame bytes are all zero, so no size can
// be read.
std::string WebpSimple() { return "RIFF" + std::string(4, '\0') + "WEBP" + "VP8 " + std::string(30, '\0'); }

std::string Gif(int width, int height) {
  std::string d = "GIF89a";
  d += {static_cast<char>(width & 0xff), static_cast<char>(width >> 8), static_cast<char>(height & 0xff),
        static_cast<char>(height >> 8)};
  return d + std::string(8, '\0');
}

// SOI, an APP0 segment to skip, then a baseline frame header.
std::string Jpeg(int width, int height) {
  // The segment length 4 includes its own two bytes, so two bytes of payload follow. A reader that
  // skips wrongly misses the frame header.
  std::string d("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8);
  d += std::string("\xFF\xC0\x00\x11\x08", 5);
  // Height comes before width, high byte first, the reverse of the GIF builder in both respects.
  d += {static_cast<char>(height >> 8), static_cast<char>(height & 0xff), static_cast<char>(width >> 8),
        static_cast<char>(width & 0xff)};
  return d + std::string(12, '\0');
}

class FaviconFilesTest : public testing::ChatDbTest {};

TEST_F(FaviconFilesTest, ValidationAcceptsOnlyRealIconsWithinTheLimits) {
  std::string padded = testing::SolidPng(32, 32);
  // Zero bytes after the image do not spoil it, so this file tests the cap alone: accepted at
  // exactly the limit, refused with one byte more.
  padded.resize(kFaviconMaxBytes, '\0');
  struct Case {
    std::string name;
    std::string data;
    std::string refusal;  // "" when accepted
  };
  // Both sides must lie between 16 and 256, and messages give the limit first, then the measured
  // size. The search for SVG covers the whole data in any case, so "<SVG" behind a valid PNG is
  // refused too.
  const std::vector<Case> cases = {
      {"png 16", testing::SolidPng(16, 16), ""},
      {"png 256", testing::SolidPng(256, 256), ""},
      {"png 15x16", testing::SolidPng(15, 16), Tf("admin.favicon.err_size_small", 16, 16, 15, 16)},
      {"png 257x256", testing::SolidPng(257, 256), Tf("admin.favicon.err_size_large", 256, 256, 257, 256)},
      {"exactly the cap", padded, ""},
      {"one byte over", padded + "x", Tf("admin.favicon.err_too_large", 128)},
      {"empty", "", T("admin.favicon.err_empty")},
      {"ico width byte 0 is 256", Ico({{0, 0}}), ""},
      {"ico measured by its largest entry", Ico({{16, 16}, {48, 48}}), ""},
      {"ico of 33 entries", Ico(std::vector<std::pair<int, int>>(33, {32, 32})), T("admin.favicon.err_ico")},
      {"ico shorter than its directory", Ico({{32, 32}, {32, 32}}, 1), T("admin.favicon.err_ico")},
      {"webp canvas 256", WebpExtended(256, 256), ""},
      {"webp canvas 512 wide", WebpExtended(512, 256), Tf("admin.favicon.err_size_large", 256, 256, 512, 256)},
      {"webp without VP8X", WebpSimple(), T("admin.favicon.err_dimensions")},
      {"gif 32", Gif(32, 32), ""},
      {"gif 8", Gif(8, 32), Tf("admin.favicon.err_size_small", 16, 16, 8, 32)},
      {"jpeg 64x20", Jpeg(64, 20), ""},
      {"jpeg 300 wide", Jpeg(300, 20), Tf("admin.favicon.err_size_large", 256, 256, 300, 20)},
      {"svg document", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"></svg>",
       T("admin.favicon.err_svg")},
      {"svg inside png bytes", testing::SolidPng(16, 16) + "<SVG", T("admin.favicon.err_svg")},
      {"text", "hello there", T("admin.favicon.err_format")},
  };
  for (const Case& c : cases) {
    const Status st = ValidateFaviconImage(c.data);
    // Success becomes an empty text, so one comparison checks both the verdict and the exact
    // message.
    EXPECT_EQ(st.ok() ? std::string() : st.error().message, c.refusal) << c.name;
  }
  Result<ImageSize> ico = FaviconImageDimensions(Ico({{16, 16}, {48, 48}}));
  ASSERT_TRUE(ico.ok());
  EXPECT_EQ(ico->width, 48);
  EXPECT_EQ(ico->height, 48);
}

TEST_F(FaviconFilesTest, UploadAndClearMoveTheConfigurationAndTheFiles) {
  const std::string first = testing::SolidPng(32, 32);
  // The second argument becomes the revision in the href, the third the number in the file name.
  Result<FaviconState> a = UploadFavicon(first, 1000, 1000000000001);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->url, "/cache/favicon/favicon_1000000000001.png");
  EXPECT_EQ(a->href, "/favicon.ico?v=1000");
  EXPECT_EQ(a->type, "image/png");
  EXPECT_TRUE(a->custom);
  EXPECT_EQ(GetConfig()->app.favicon_url, a->url);
  EXPECT_TRUE(fs::exists("cache/favicon/favicon_1000000000001.png"));

  // A clock that went back still raises the revision; the old file goes.
  Result<FaviconState> b = UploadFavicon(Ico({{0, 0}}), 10, 1000000000002);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->url, "/cache/favicon/favicon_1000000000002.ico");
  // The clock says 10, below the stored 1000, so the revision is 1000 + 1; a browser thus still
  // sees a new address.
  EXPECT_EQ(b->revision, 1001);
  EXPECT_EQ(b->type, "image/x-icon");
  EXPECT_FALSE(fs::exists("cache/favicon/favicon_1000000000001.png"));

  // A refusal changes nothing.
  EXPECT_FALSE(UploadFavicon("nope", 2000, 1000000000003).ok());
  EXPECT_EQ(GetConfig()->app.favicon_url, b->url);

  Result<FaviconState> c = ClearFavicon(5);
  ASSERT_TRUE(c.ok());
  // One more than 1001: the refused upload at 2000 used no revision, or this would be 2001.
  EXPECT_EQ(c->href, "/favicon.ico?v=1002");
  EXPECT_EQ(c->type, "image/x-icon");
  EXPECT_EQ(c->url, "");
  EXPECT_FALSE(c->custom);
  EXPECT_EQ(GetConfig()->app.favicon_url, "");
  EXPECT_FALSE(fs::exists("cache/favicon/favicon_1000000000002.ico"));
}

TEST_F(FaviconFilesTest, OnlyIconPathsInsideTheFaviconDirectoryCount) {
  // The result is relative to the working directory: the leading slash is dropped.
  EXPECT_EQ(FaviconAbsPath("/cache/favicon/favicon_1.png"), "cache/favicon/favicon_1.png");
  for (const char* bad : {"/cache/logo/favicon_1.png", "/cache/favicon/../config.json", "/cache/favicon/a.svg",
                          "/cache/favicon/", "/static/favicon.ico"}) {
    EXPECT_EQ(FaviconAbsPath(bad), "") << bad;
  }
  EXPECT_EQ(FaviconMIMEForPath("/cache/favicon/x.JPEG"), "image/jpeg");
  // An unknown extension falls back to the icon type.
  EXPECT_EQ(FaviconMIMEForPath("/cache/favicon/x.bin"), "image/x-icon");

  EXPECT_FALSE(IsFaviconBytes("\xFF\xD8\xFF"));  // fewer than four bytes
  EXPECT_TRUE(IsFaviconBytes("\xFF\xD8\xFF\xE0"));
  EXPECT_EQ(DetectFaviconExt("\xFF\xD8\xFF\xE0"), ".jpg");
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(DetectFaviconExt(std::string("RIFF\0\0\0\0WEBPVP8X", 16)), ".webp");
  // Also the fallback for unknown data, so ".ico" does not prove that the bytes are an icon.
  EXPECT_EQ(DetectFaviconExt("no magic here"), ".ico");
}

}  // namespace
}  // namespace quendal
