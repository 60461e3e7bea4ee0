// Reading one language pack directory into its catalogues.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "infra/i18n/catalogue.h"
#include "platform/result.h"

namespace quendal {

struct LoadedPack {
  CataloguePtr flat;
  std::map<std::string, CataloguePtr, std::less<>> pages;
};

// Loads every ".json" file (extension in any letter case) under `dir`: the
// file "common.json" first, then the others in byte order of their paths
// inside the pack; later texts replace earlier ones in the flat catalogue.
// Each file is also a page catalogue named by its path without extension
// (and, when that holds "/", also with every "/" as "_"). Errors: a walk or
// read error, "no json in <dir>", "i18n: json <path>: <reason>" for a file
// that is not a JSON object of texts.
Result<LoadedPack> LoadPackDir(const std::string& dir);

// The relative paths of the pack's JSON files in load order.
Result<std::vector<std::string>> PackFilesInLoadOrder(const std::string& dir);

}  // namespace quendal
