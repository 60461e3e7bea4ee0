/*
 * Checks an uploaded site icon by its header bytes, keeps it as a file under cache/favicon and
 * points the configuration at it. An upload validates first, writes a new file, saves address and
 * revision together, and only then unlinks the previous icon; clearing also saves before it
 * deletes. Pages load the icon from one fixed address whose query carries the revision, so a
 * changed icon gets a changed address. The small byte readers check no bounds, so each header
 * parser tests the length before it reads.
 */
#include "services/branding/favicon_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "config/config.h"
#include "config/favicon_path.h"
#include "config/file_util.h"
#include "config/project_root.h"
#include "infra/i18n/translate.h"
#include "platform/atomic_file.h"
#include "platform/http/mime.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"

namespace quendal {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

bool StartsWith(std::string_view data, std::string_view magic) { return data.substr(0, magic.size()) == magic; }

// The cast to unsigned char stops bytes from 0x80 up being sign-extended: 0xFF gives 255, not
// 0xFFFFFFFF. The caller must make sure that the last byte touched lies inside `d`.
uint32_t Byte(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }
uint32_t Le16(std::string_view d, std::size_t i) { return Byte(d, i) | (Byte(d, i + 1) << 8); }
uint32_t Be16(std::string_view d, std::size_t i) { return (Byte(d, i) << 8) | Byte(d, i + 1); }
uint32_t Be32(std::string_view d, std::size_t i) { return (Be16(d, i) << 16) | Be16(d, i + 2); }
uint32_t Le24(std::string_view d, std::size_t i) { return Le16(d, i) | (Byte(d, i + 2) << 16); }

// The explicit length 4 is needed because the literal begins with a zero byte: without it the view
// would be empty and match any data. Six bytes are required so that IcoDimensions can read the
// entry count at offset 4.
bool IsIco(std::string_view d) { return d.size() >= 6 && StartsWith(d, std::string_view("\x00\x00\x01\x00", 4)); }

std::optional<ImageSize> IcoDimensions(std::string_view d) {
  const uint32_t count = Le16(d, 4);
  // The count is capped before its entries are read, and the whole directory must be present: two
  // entries need 6 + 16 * 2 = 38 bytes.
  if (count < 1 || count > static_cast<uint32_t>(kFaviconMaxIcoEntries) || d.size() < 6 + 16 * count) {
    return std::nullopt;
  }
  ImageSize size;
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const int w = Byte(d, at) == 0 ? 256 : static_cast<int>(Byte(d, at));
    const int h = Byte(d, at + 1) == 0 ? 256 : static_cast<int>(Byte(d, at + 1));
    // Width and height are maximised separately, so entries of 16x32 and 32x16 report 32x32.
    size.width = std::max(size.width, w);
    size.height = std::max(size.height, h);
  }
  return size;
}

std::optional<ImageSize> PngDimensions(std::string_view d) {
  // 24 bytes cover the 8-byte signature, the first chunk's length and type, and the width and
  // height at offsets 16 and 20.
  if (d.size() < 24 || !StartsWith(d, "\x89PNG\r\n\x1a\n") || d.substr(12, 4) != "IHDR") return std::nullopt;
  const uint32_t w = Be32(d, 16), h = Be32(d, 20);
  // Larger values would not fit the int fields of ImageSize.
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return ImageSize{static_cast<int>(w), static_cast<int>(h)};
}

std::optional<ImageSize> GifDimensions(std::string_view d) {
  if (d.size() < 10 || !(StartsWith(d, "GIF87a") || StartsWith(d, "GIF89a"))) return std::nullopt;
  // A zero size passes here; the minimum in ValidateFaviconImage refuses it.
  return ImageSize{static_cast<int>(Le16(d, 6)), static_cast<int>(Le16(d, 8))};
}

// Walks the JPEG segments to the first start-of-frame marker.
std::optional<ImageSize> JpegDimensions(std::string_view d) {
  if (d.size() < 4 || Byte(d, 0) != 0xFF || Byte(d, 1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 1 < d.size()) {
    // Each round has to start on a marker; anything else means the segment chain is broken.
    if (Byte(d, i) != 0xFF) return std::nullopt;
    const uint32_t marker = Byte(d, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) continue;  // no length
    if (i + 2 > d.size()) return std::nullopt;
    const uint32_t length = Be16(d, i);
    // The length counts its own two bytes, so a smaller one is malformed. With `i` at 4 and a
    // length of 16, the next marker is expected at 20.
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie inside the frame range but are no frame headers: they are Huffman tables,
    // a reserved code and arithmetic coding conditioning.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // After the two length bytes come one precision byte, the height and then the width, so the
      // last byte read is at i + 6.
      if (i + 7 > d.size()) return std::nullopt;
      return ImageSize{static_cast<int>(Be16(d, i + 5)), static_cast<int>(Be16(d, i + 3))};
    }
    // This may step past the end of the data; the loop condition then ends the walk without a
    // size.
    i += length;
  }
  return std::nullopt;
}

std::optional<ImageSize> WebpDimensions(std::string_view d) {
  if (d.size() < 30 || !StartsWith(d, "RIFF") || d.substr(8, 4) != "WEBP") return std::nullopt;
  const std::size_t at = d.find("VP8X");
  // 18 bytes are the tag, the chunk size, four bytes of flags and reserved space, and two 3-byte
  // fields. These hold the canvas size minus one: a stored 255 means 256 pixels.
  if (at == std::string_view::npos || d.size() - at < 18) return std::nullopt;
  return ImageSize{static_cast<int>(1 + Le24(d, at + 12)), static_cast<int>(1 + Le24(d, at + 15))};
}

std::string FaviconDir() {
  const std::string root = ProjectRoot();
  return (root.empty() ? std::string("cache") : root + "/cache") + "/favicon";
}

void RemoveFaviconFile(std::string_view web_path) {
  // An address that FaviconAbsPath turns down gives an empty path, and nothing is unlinked.
  const std::string path = FaviconAbsPath(web_path);
  if (!path.empty()) ::unlink(path.c_str());
}

Status SaveFaviconSettings(const std::string& web_path, int64_t revision) {
  const std::string url = NormalizeFaviconWebPath(web_path);
  // Both keys change in one update, so a reader does not find a new address with an old revision.
  return UpdateAndSave([&](Config& c) {
    c.app.favicon_url = url;
    c.app.favicon_revision = std::max<int64_t>(revision, 0);
    return Status::Ok();
  });
}

// Call this only after the save: the href is built from the live configuration, not from
// `revision`.
FaviconState StateAfterChange(const std::string& url, int64_t revision) {
  return FaviconState{.href = FaviconPublicHref(),
                      .type = url.empty() ? std::string(kFaviconDefaultMime) : FaviconMIMEForPath(url),
                      .url = url,
                      .custom = !url.empty(),
                      .revision = revision};
}

// The extension of the first magic-byte test that matches, else "".
std::string MatchFaviconExt(std::string_view d) {
  // The length tests also keep the Byte and substr calls inside the data. A match proves only the
  // signature; the header itself is read by FaviconImageDimensions.
  if (IsIco(d)) return ".ico";
  if (d.size() >= 8 && StartsWith(d, "\x89PNG")) return ".png";
  if (d.size() >= 4 && Byte(d, 0) == 0xFF && Byte(d, 1) == 0xD8) return ".jpg";
  if (d.size() >= 6 && (StartsWith(d, "GIF87a") || StartsWith(d, "GIF89a"))) return ".gif";
  if (d.size() >= 12 && StartsWith(d, "RIFF") && d.substr(8, 4) == "WEBP") return ".webp";
  return "";
}

}  // namespace

bool IsSVGContent(std::string_view data) {
  if (data.empty()) return false;
  if (text::AsciiLower(http::SniffContentType(data)).find("svg") != std::string::npos) return true;
  // The search covers the whole upload, so a PNG with "<SVG" in its metadata counts as SVG too.
  return text::AsciiLower(data).find("<svg") != std::string::npos;
}

bool IsFaviconBytes(std::string_view data) { return data.size() >= 4 && !MatchFaviconExt(data).empty(); }

std::string DetectFaviconExt(std::string_view data) {
  const std::string ext = MatchFaviconExt(data);
  // UploadFavicon asks only after validation, so the fallback is not reached from there.
  return ext.empty() ? ".ico" : ext;
}

std::string FaviconMIMEForPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Cutting at the slash first keeps a dot in a directory name from counting: "/a.png/icon" has no
  // extension and gets the default type.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : text::AsciiLower(name.substr(dot));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return std::string(kFaviconDefaultMime);
}

Result<ImageSize> FaviconImageDimensions(std::string_view data) {
  if (IsIco(data)) {
    if (std::optional<ImageSize> s = IcoDimensions(data)) return *s;
    return Error{T("admin.favicon.err_ico")};
  }
  // Each reader tests its own signature, so their order does not affect the result.
  for (auto reader : {PngDimensions, JpegDimensions, GifDimensions, WebpDimensions}) {
    if (std::optional<ImageSize> s = reader(data)) return *s;
  }
  return Error{T("admin.favicon.err_dimensions")};
}

Status ValidateFaviconImage(std::string_view data) {
  if (data.empty()) return Error{T("admin.favicon.err_empty")};
  // The limit is tested in bytes but reported in KiB, so the two constants must change together
  // (131072 = 128 * 1024).
  if (data.size() > kFaviconMaxBytes) return Error{Tf("admin.favicon.err_too_large", kFaviconMaxKiB)};
  if (IsSVGContent(data)) return Error{T("admin.favicon.err_svg")};
  if (!IsFaviconBytes(data)) return Error{T("admin.favicon.err_format")};
  Result<ImageSize> size = FaviconImageDimensions(data);
  if (!size.ok()) return size.error();
  // Both limits are inclusive, and the small side is tested first: 15x300 is reported as too
  // small, 20x300 as too large.
  if (size->width < kFaviconMinPixels || size->height < kFaviconMinPixels) {
    return Error{Tf("admin.favicon.err_size_small", kFaviconMinPixels, kFaviconMinPixels, size->width, size->height)};
  }
  if (size->width > kFaviconMaxPixels || size->height > kFaviconMaxPixels) {
    return Error{Tf("admin.favicon.err_size_large", kFaviconMaxPixels, kFaviconMaxPixels, size->width, size->height)};
  }
  return Status::Ok();
}

std::string EffectiveFaviconURL() {
  const ConfigPtr config = GetConfig();
  return config ? NormalizeFaviconWebPath(config->app.favicon_url) : std::string();
}

std::string FaviconAbsPath(std::string_view web_path) {
  const std::string url = NormalizeFaviconWebPath(web_path);
  if (url.empty()) return "";
  // The cut by length relies on the normal form beginning with kFaviconWebPrefix.
  return FaviconDir() + "/" + url.substr(kFaviconWebPrefix.size());
}

int64_t NextFaviconRevision(int64_t now_unix) {
  const ConfigPtr config = GetConfig();
  const int64_t stored = config ? std::max<int64_t>(config->app.favicon_revision, 0) : 0;
  // The result is above the stored revision even if the clock went back: stored 1700 and now 1500
  // give 1701.
  return std::max(stored + 1, now_unix);
}

std::string FaviconPublicHref() {
  const ConfigPtr config = GetConfig();
  const int64_t revision = config ? std::max<int64_t>(config->app.favicon_revision, 0) : 0;
  std::string href(kFaviconStockHref);
  if (revision > 0) href += "?v=" + std::to_string(revision);
  return href;
}

Result<FaviconState> UploadFavicon(std::string_view data, int64_t now_unix, int64_t now_ns) {
  if (Status st = ValidateFaviconImage(data); !st) return st.error();
  // Read before the save, because afterwards the configuration names the new icon.
  const std::string old_url = EffectiveFaviconURL();
  const std::string dir = FaviconDir();
  if (Status st = MakeDirs(dir, kDirMode); !st) {
    log::Info("[Favicon] 保存失败: " + st.error().message);
    return Error{T("admin.favicon.err_save")};
  }
  // The extension comes from the bytes, so the type later derived from the path agrees with the
  // content.
  const std::string name = "favicon_" + std::to_string(now_ns) + DetectFaviconExt(data);
  if (Status st = WriteFileAtomic(dir + "/" + name, data, kFileMode); !st) {
    log::Info("[Favicon] 保存失败: " + st.error().message);
    return Error{T("admin.favicon.err_save")};
  }
  const std::string url = std::string(kFaviconWebPrefix) + name;
  const int64_t revision = NextFaviconRevision(now_unix);
  if (Status st = SaveFaviconSettings(url, revision); !st) {
    RemoveFaviconFile(url);
    log::Info("[Favicon] 写入配置失败: " + st.error().message);
    return Error{T("admin.favicon.err_config")};
  }
  // If both names were equal, removing the old one would delete the file just written.
  if (!old_url.empty() && old_url != url) RemoveFaviconFile(old_url);
  return StateAfterChange(url, revision);
}

Result<FaviconState> ClearFavicon(int64_t now_unix) {
  const std::string old_url = EffectiveFaviconURL();
  const int64_t revision = NextFaviconRevision(now_unix);
  if (Status st = SaveFaviconSettings("", revision); !st) {
    log::Info("[Favicon] 清除配置失败: " + st.error().message);
    return Error{T("admin.favicon.err_config")};
  }
  // The file goes only after the save succeeded; a failed save leaves the old icon in place and
  // still named.
  RemoveFaviconFile(old_url);
  return StateAfterChange("", revision);
}

}  // namespace quendal
