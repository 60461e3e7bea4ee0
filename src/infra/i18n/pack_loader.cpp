/*
 * Reads a language pack directory into one merged catalogue and a catalogue per file. LoadPackDir
 * takes the paths in load order, decodes each file, merges its texts and then files it under its
 * page name. The order decides which text wins when files share a key, and one unreadable or
 * malformed file fails the whole pack.
 */
#include "infra/i18n/pack_loader.h"

#include <algorithm>

#include "config/file_util.h"
#include "infra/i18n/pack_files.h"
#include "platform/json.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// The file's name inside the pack without its extension, trimmed.
std::string PageName(const std::string& rel) {
  std::string name = rel;
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // The dot must come after the last slash, so a dot in a directory name is not taken for an
  // extension: "admin/settings.json" gives "admin/settings".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
  return std::string(text::TrimSpace(name));
}

// One file as key to text; the reason when it is not a JSON object of texts.
Result<Catalogue> DecodeTexts(std::string_view bytes) {
  Result<nlohmann::ordered_json> parsed = json::Parse(bytes);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::ordered_json& doc = *parsed;
  if (!doc.is_object()) {
    return Error{"the file holds " + std::string(json::detail::TypeName(doc)) + ", not an object of texts"};
  }
  Catalogue texts;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // One value that is not a string, such as a number or a nested object, rejects the whole file.
    if (!it->is_string()) {
      return Error{"the value of \"" + it.key() + "\" is " + std::string(json::detail::TypeName(*it)) +
                   ", not a text"};
    }
    texts.insert_or_assign(it.key(), it->get<std::string>());
  }
  return texts;
}

}  // namespace

Result<std::vector<std::string>> PackFilesInLoadOrder(const std::string& dir) {
  Result<std::vector<std::string>> listed = ListJSONFiles(dir);
  if (!listed.ok()) return listed.error();
  std::vector<std::string> paths = std::move(listed).value();
  if (paths.empty()) return Error{"no json in " + dir};
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    // Only the file at the top of the pack goes first; "admin/common.json" is sorted by its path
    // like the others.
    const bool a_common = a == "common.json";
    const bool b_common = b == "common.json";
    if (a_common != b_common) return a_common;
    return a < b;
  });
  return paths;
}

Result<LoadedPack> LoadPackDir(const std::string& dir) {
  Result<std::vector<std::string>> paths = PackFilesInLoadOrder(dir);
  if (!paths.ok()) return paths.error();

  auto flat = std::make_shared<Catalogue>();
  LoadedPack pack;
  for (const std::string& rel : *paths) {
    Result<std::string> bytes = ReadWholeFile(dir + "/" + rel);
    if (!bytes.ok()) return bytes.error();
    Result<Catalogue> texts = DecodeTexts(*bytes);
    if (!texts.ok()) return Error{"i18n: json " + rel + ": " + texts.error().message};

    // Copies the texts before the next line moves them away. If "a.json" and "b.json" both define
    // a key, the text of "b.json" remains.
    for (const auto& [key, text] : *texts) flat->insert_or_assign(key, text);
    auto page = std::make_shared<const Catalogue>(std::move(texts).value());
    const std::string name = PageName(rel);
    // A file named just ".json" has no page name; its texts are still in the flat catalogue.
    if (name.empty()) continue;
    pack.pages.insert_or_assign(name, page);
    if (name.find('/') != std::string::npos) {
      std::string underscored = name;
      std::replace(underscored.begin(), underscored.end(), '/', '_');
      // Both names share one catalogue. If "admin_settings.json" also exists, it sorts after
      // "admin/settings.json" because "/" is below "_" in byte order, and so takes over the name
      // "admin_settings".
      pack.pages.insert_or_assign(underscored, page);
    }
  }
  pack.flat = std::move(flat);
  return pack;
}

}  // namespace quendal
