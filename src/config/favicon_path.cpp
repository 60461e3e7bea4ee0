/*
 * Reduces a favicon path to its trimmed form or to an empty string, testing prefix, name and
 * extension in turn so that the first failed test ends the call.
 */
#include "config/favicon_path.h"

#include "platform/text/unicode_space.h"

namespace quendal {

std::string NormalizeFaviconWebPath(std::string_view path) {
  static constexpr std::string_view kPrefix = "/cache/favicon/";
  const std::string_view trimmed = text::TrimSpace(path);
  if (trimmed.substr(0, kPrefix.size()) != kPrefix) return std::string();
  const std::string_view name = trimmed.substr(kPrefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::string();
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  // Only this copy is lower-cased for the comparison; the returned name keeps its case, so
  // "/cache/favicon/Site.PNG" comes back unchanged.
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext != ".ico" && ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif" && ext != ".webp") {
    return std::string();
  }
  return std::string(kPrefix) + std::string(name);
}

}  // namespace quendal
