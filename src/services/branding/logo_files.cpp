/*
 * Stores uploaded logo images under cache/logo, reads the logo fields of the settings form and
 * deletes image files that are no longer needed. A file's name begins with the stem of its
 * surface, and deletions work on one stem at a time, sparing the names passed to them. An upload
 * spares its own file and the one the live configuration names, while the two clean-up functions
 * compare the old and new addresses of a save. Form parsing touches no files.
 */
#include "services/branding/logo_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <vector>

#include "config/config.h"
#include "config/file_util.h"
#include "config/logo_fields.h"
#include "config/product_code.h"
#include "config/project_root.h"
#include "platform/atomic_file.h"
#include "platform/http/mime.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kLogoExtensions[] = {".png", ".jpg", ".jpeg", ".gif", ".webp"};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The lower-case extension from the last "." of the last path element.
std::string ExtensionOf(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : text::AsciiLower(name.substr(dot));
}

bool IsLogoExtension(std::string_view ext) {
  for (std::string_view e : kLogoExtensions) {
    if (ext == e) return true;
  }
  return false;
}

int64_t ParseLogoSizeInt(std::string_view value, int64_t fallback) {
  std::string_view t = text::TrimSpace(value);
  // std::from_chars accepts a minus sign but no plus sign, so a leading "+" is dropped here.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be a number: "+20" gives 20, while "20px", a blank or a value too large
  // for 64 bits gives the fallback.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fallback;
  return out;
}

// The file names in LogoDir that begin with `prefix`, directories excepted;
// none when the listing fails.
std::vector<std::string> LogoFilesWithPrefix(std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep the filesystem calls from throwing; a directory that does not exist
  // yet simply yields no names.
  fs::directory_iterator it(LogoDir(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (StartsWith(name, prefix)) names.push_back(name);
  }
  return names;
}

void RemoveLogosExcept(std::string_view prefix, std::string_view keep_a, std::string_view keep_b = {}) {
  // The names are all collected before the first unlink, so deleting does not disturb the
  // directory walk. An empty keep name equals no file and so spares nothing.
  for (const std::string& name : LogoFilesWithPrefix(prefix)) {
    if (name == keep_a || name == keep_b) continue;
    ::unlink((LogoDir() + "/" + name).c_str());
  }
}

std::string FileNameOf(std::string_view url) {
  const std::string_view t = text::TrimSpace(url);
  const std::size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

// Two cases delete files. If the new logo is a cached image of this surface, everything under the
// stem goes except it and `keep_also`. Otherwise, if the old logo was such an image, only
// `keep_also` stays. If neither holds, nothing is touched.
void Cleanup(std::string_view stem, std::string_view old_url, std::string_view new_url, bool new_is_image,
             bool need_stem, std::string_view keep_also) {
  const std::string also = IsCachedLogoURL(keep_also) ? FileNameOf(keep_also) : std::string();
  auto names_stem = [&](std::string_view url) {
    // With `need_stem`, an address under the other stem does not count as this surface's own. When
    // the console logo moves from user_logo.5.png to site_logo.7.png, the second branch therefore
    // runs and removes the user_logo files.
    return !need_stem || text::AsciiLower(url).find(stem) != std::string::npos;
  };
  if (new_is_image && IsCachedLogoURL(new_url) && names_stem(new_url)) {
    RemoveLogosExcept(stem, FileNameOf(new_url), also);
  } else if (IsCachedLogoURL(old_url) && names_stem(old_url)) {
    RemoveLogosExcept(stem, also);
  }
}

}  // namespace

std::string LogoDir() {
  const std::string root = ProjectRoot();
  return (root.empty() ? std::string("cache") : root + "/cache") + "/logo";
}

bool IsCachedLogoURL(std::string_view url) { return StartsWith(text::TrimSpace(url), kLogoWebPrefix); }

bool IsSiteLogoURL(std::string_view url) {
  const std::string_view t = text::TrimSpace(url);
  if (!StartsWith(t, kLogoWebPrefix)) return false;
  const std::string_view rest = t.substr(kLogoWebPrefix.size());
  // The rest must be a single file name directly under the prefix.
  if (rest.find('/') != std::string_view::npos || rest.find("..") != std::string_view::npos) return false;
  const std::string lower = text::AsciiLower(rest);
  return StartsWith(lower, kSiteLogoStem) || StartsWith(lower, kUserLogoStem);
}

std::string LogoFileForName(std::string_view name) {
  name = text::TrimSpace(name);
  // Only the last path element is used, so the result always lies directly in LogoDir whatever
  // directories the request names. The stem must match in lower case here, unlike in
  // IsSiteLogoURL.
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  if (!StartsWith(name, kSiteLogoStem) && !StartsWith(name, kUserLogoStem)) return "";
  if (!IsLogoExtension(ExtensionOf(name))) return "";
  const std::string path = LogoDir() + "/" + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return path;
}

Result<LogoFieldGroup> ParseLogoPayloadFromForm(const FormLookup& form, std::string_view prefix) {
  const std::string p(prefix);
  LogoFieldGroup g;
  // Any value other than exactly "image" means text.
  g.type = text::TrimSpace(form(p + "logo_type")) == "image" ? "image" : "text";
  g.logo = std::string(text::TrimSpace(form(p + "logo")));
  if (g.type == "image") {
    g.logo = NormalizeLogoImageURL(g.logo);
    // This is the only refusal in the group; the remaining fields are normalised instead.
    if (g.logo.empty()) return Error{std::string(kLogoErrImageRequired)};
  } else {
    g.logo = std::string(text::RunePrefix(g.logo, kLogoTextMaxRunes));
    if (g.logo.empty()) g.logo = BrandLogoText();
  }
  g.icon = NormalizeLogoIcon(form(p + "logo_icon"));
  g.icon_color = NormalizeLogoIconColor(form(p + "logo_icon_color"));
  g.icon_shape = NormalizeLogoIconShape(form(p + "logo_icon_shape"));
  // A blank or unreadable size becomes the default before the clamp, here 28 for the icon and 16
  // for the font.
  g.icon_size = ClampLogoSize(ParseLogoSizeInt(form(p + "logo_icon_size"), 28), 28, 16, 48);
  g.font_size = ClampLogoSize(ParseLogoSizeInt(form(p + "logo_font_size"), 16), 16, 12, 36);
  g.text_color = NormalizeLogoTextColor(form(p + "logo_text_color"));
  return g;
}

Result<LogoForm> ParseLogoForm(const FormLookup& form) {
  Result<LogoFieldGroup> site = ParseLogoPayloadFromForm(form, "");
  if (!site.ok()) return site.error();
  // The public address only has to contain the stem, in any letter case. The console address below
  // must pass IsSiteLogoURL, which admits both stems, so the console can show the public logo's
  // file.
  if (site->type == "image" && text::AsciiLower(site->logo).find(kSiteLogoStem) == std::string::npos) {
    return Error{std::string(kLogoErrImageRequired)};
  }
  Result<LogoFieldGroup> user = ParseLogoPayloadFromForm(form, "user_");
  if (!user.ok()) return user.error();
  if (user->type == "image" && !IsSiteLogoURL(user->logo)) return Error{std::string(kLogoErrImageRequired)};
  return LogoForm{.site = std::move(*site), .user = std::move(*user)};
}

void CleanupUnusedCachedLogos(std::string_view old_url, std::string_view new_url, bool new_is_image,
                              std::string_view console_url) {
  // No stem is demanded here: any address under the logo prefix counts as a public logo.
  Cleanup(kSiteLogoStem, old_url, new_url, new_is_image, false, console_url);
}

void CleanupUnusedCachedUserLogos(std::string_view old_url, std::string_view new_url, bool new_is_image) {
  Cleanup(kUserLogoStem, old_url, new_url, new_is_image, true, {});
}

Result<LogoUpload> StoreLogoUpload(std::string_view surface, std::string_view file_name, std::string_view data,
                                   int64_t stamp) {
  const std::string ext = ExtensionOf(file_name);
  if (!IsLogoExtension(ext)) return Error{"admin.logo.err_ext"};
  if (data.empty()) return Error{"admin.logo.err_empty"};
  if (data.size() > kLogoMaxBytes) return Error{"admin.logo.err_too_large"};
  const std::string sniffed = http::SniffContentType(data);
  // SVG has to be excluded by name because its content type also begins with "image/".
  if (!StartsWith(sniffed, "image/") || sniffed.find("svg") != std::string::npos) return Error{"admin.logo.err_ext"};
  if (!MakeDirs(LogoDir(), kDirMode)) return Error{"admin.logo.err_mkdir"};

  const bool user = text::AsciiLower(text::TrimSpace(surface)) == "user";
  const std::string_view stem = user ? kUserLogoStem : kSiteLogoStem;
  // Beside the live file, never over it: the form save decides.
  const std::string name = std::string(stem) + std::to_string(stamp) + ext;
  if (!WriteFileAtomic(LogoDir() + "/" + name, data, kFileMode)) return Error{"admin.logo.err_save"};

  std::string live;
  if (const ConfigPtr config = GetConfig()) live = user ? config->app.user_logo : config->app.logo;
  // This runs only after the new file is written, so a failed upload deletes nothing. With
  // site_logo.5.png live and site_logo.7.png left from an unsaved form, storing site_logo.9.png
  // removes 7 and keeps 5 and 9.
  RemoveLogosExcept(stem, name, IsCachedLogoURL(live) ? FileNameOf(live) : std::string());
  return LogoUpload{.url = std::string(kLogoWebPrefix) + name, .surface = user ? "user" : "public"};
}

}  // namespace quendal
