// The administrator's site icon: the checks an uploaded icon must pass (magic
// bytes, pixel size, no vector images), its file under cache/favicon, the
// configuration keys app.favicon_url and app.favicon_revision, and the
// upload and clear operations of the settings page.
//
// Refusals are errors whose message is already translated for the request.
// File deletions never fail an operation.
//
// Thread-safety: the configuration changes through UpdateAndSave, which
// serialises writers; every upload writes a file of its own name, so two at
// once leave at most one file that nothing names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

inline constexpr std::size_t kFaviconMaxBytes = 131072;
inline constexpr int kFaviconMaxKiB = 128;
inline constexpr int kFaviconMinPixels = 16;
inline constexpr int kFaviconMaxPixels = 256;
inline constexpr int kFaviconMaxIcoEntries = 32;
// The upload route's body cap: the icon, its part headers and the boundary.
inline constexpr std::size_t kFaviconUploadBodyBytes = 196608;
inline constexpr std::string_view kFaviconWebPrefix = "/cache/favicon/";
inline constexpr std::string_view kFaviconStockHref = "/favicon.ico";
inline constexpr std::string_view kFaviconDefaultMime = "image/x-icon";

struct ImageSize {
  int width = 0;
  int height = 0;
};

// SVG by the sniffed content type, or "<svg" anywhere in any letter case.
bool IsSVGContent(std::string_view data);
// ICO, PNG, JPEG, GIF or WebP by the first bytes.
bool IsFaviconBytes(std::string_view data);
// ".ico", ".png", ".jpg", ".gif" or ".webp" by the first bytes; ".ico" when
// none matches.
std::string DetectFaviconExt(std::string_view data);
// By the lower-case extension of the last path element; "image/x-icon" for
// anything unknown.
std::string FaviconMIMEForPath(std::string_view path);

// Width and height from the image header: the largest entry of an ICO
// directory (a 0 byte meaning 256), the PNG, JPEG or GIF header, or the
// canvas of a WebP with an extended (VP8X) header.
Result<ImageSize> FaviconImageDimensions(std::string_view data);
// Size, SVG, format and pixel-size checks in that order; the first refusal.
Status ValidateFaviconImage(std::string_view data);

// The live app.favicon_url in normal form; empty without one.
std::string EffectiveFaviconURL();
// The file of a valid web path under cache/favicon, else empty.
std::string FaviconAbsPath(std::string_view web_path);
// The stored revision plus one, or `now_unix` when that is larger.
int64_t NextFaviconRevision(int64_t now_unix);
// "/favicon.ico", with "?v=<revision>" when the stored revision is above 0.
std::string FaviconPublicHref();

// What the settings page is told after a change.
struct FaviconState {
  std::string href;
  std::string type;
  std::string url;
  bool custom = false;
  int64_t revision = 0;
};

// Checks the bytes, stores them as favicon_<now_ns><ext>, points the
// configuration at them with a new revision and removes the previous icon.
// A failed configuration write removes the new file again.
Result<FaviconState> UploadFavicon(std::string_view data, int64_t now_unix, int64_t now_ns);
// Empties app.favicon_url with a new revision, then removes the old file.
Result<FaviconState> ClearFavicon(int64_t now_unix);

}  // namespace quendal
