// The two logos' image files under cache/logo (the public logo's
// site_logo.* and the console logo's user_logo.*), their upload, the
// settings form's logo fields, and the clean-up of files no longer named.
//
// An upload never touches the file the configuration names: it is stored
// beside it under a name of its own, so a settings form left unsaved leaves
// every page on the live logo. Other unnamed files of the surface are
// removed then, and the settings save removes whatever it no longer names.
//
// Refusals are errors whose message is a translation key. File deletions are
// best-effort and never fail an operation.
//
// Thread-safety: stateless; files have no lock of their own (of two uploads
// to one surface at once, the last one's answer names a file that exists).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

inline constexpr std::size_t kLogoMaxBytes = 2097152;
// The upload route's body cap: the image and a little for the form.
inline constexpr std::size_t kLogoUploadBodyBytes = kLogoMaxBytes + 1024;
inline constexpr std::size_t kLogoTextMaxRunes = 64;
inline constexpr std::string_view kLogoWebPrefix = "/cache/logo/";
inline constexpr std::string_view kSiteLogoStem = "site_logo.";
inline constexpr std::string_view kUserLogoStem = "user_logo.";
inline constexpr std::string_view kLogoErrImageRequired = "admin.logo.err_image_required";

// The directory of the logo files under the project root.
std::string LogoDir();
// The trimmed address begins with "/cache/logo/".
bool IsCachedLogoURL(std::string_view url);
// An uploaded public or console image address (stem in any letter case).
bool IsSiteLogoURL(std::string_view url);
// The file in LogoDir for a request name under /cache/logo/, when the name
// begins with one of the two stems, has a logo extension and is a regular
// file; else empty.
std::string LogoFileForName(std::string_view name);

// One logo as the settings form posts it, in normal form.
struct LogoFieldGroup {
  std::string type;  // "image" or "text"
  std::string logo;  // image address or text
  std::string icon;
  std::string icon_color;
  std::string icon_shape;
  int64_t icon_size = 0;
  int64_t font_size = 0;
  std::string text_color;
};

// The value of one form key (e.g. "logo_icon" or "user_logo_icon").
using FormLookup = std::function<std::string(std::string_view key)>;

// The group of the keys `prefix` + "logo_type", "logo", ... (prefix "" or
// "user_"): an image needs a usable address, a text is cut to its first
// kLogoTextMaxRunes characters and a blank one becomes the brand text.
Result<LogoFieldGroup> ParseLogoPayloadFromForm(const FormLookup& form, std::string_view prefix);
// Both groups, with the save's extra rule: a public image must name a
// site_logo. file, a console image an uploaded logo.
struct LogoForm {
  LogoFieldGroup site;
  LogoFieldGroup user;
};
Result<LogoForm> ParseLogoForm(const FormLookup& form);

// After the configuration names the new logos: removes the files of each
// surface that are no longer named. The console logo may show the public
// logo's file (`console_url`); that file is kept.
void CleanupUnusedCachedLogos(std::string_view old_url, std::string_view new_url, bool new_is_image,
                              std::string_view console_url = {});
void CleanupUnusedCachedUserLogos(std::string_view old_url, std::string_view new_url, bool new_is_image);

// What an upload answers.
struct LogoUpload {
  std::string url;      // "/cache/logo/<name>"
  std::string surface;  // "public" or "user"
};

// Checks and stores an uploaded image for `surface` ("user", any case and
// blanks around, is the console logo; anything else the public one).
// `stamp` makes the new name unique (e.g. the time in nanoseconds).
Result<LogoUpload> StoreLogoUpload(std::string_view surface, std::string_view file_name, std::string_view data,
                                   int64_t stamp);

}  // namespace quendal
