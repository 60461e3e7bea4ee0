// A template set of a handler test whose pages show the page data they were
// given as JSON, so that the test reads what a page was given rather than
// its markup.
//
//   testing::WritePageDataTemplates(dir, {{"agent/index.html", testing::kPageDataScript}});
//   const nlohmann::json data = testing::PageDataOf(w.body);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "services/pages/templates.h"

namespace quendal::testing {

// The page data as JSON in a script element: what PageDataOf reads back.
inline constexpr const char* kPageDataScript = "<script>{{ json(Data) }}</script>";

// Writes every template file the engine loads under `dir`, empty except the
// ones in `pages` (name to text), and makes `dir` the template directory in
// place of the set loaded before.
inline void WritePageDataTemplates(const std::filesystem::path& dir, const std::map<std::string, std::string>& pages) {
  ResetTemplatesForTesting();
  for (const std::string& name : TemplateFileNames()) {
    std::filesystem::create_directories((dir / name).parent_path());
    const auto text = pages.find(name);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << (text == pages.end() ? "" : text->second);
  }
  SetTemplateDir(dir.string());
}

// The page data in the first script element of a rendered page; a failure
// added when there is none or it is not JSON.
inline nlohmann::json PageDataOf(const std::string& body) {
  const std::size_t begin = body.find("<script>");
  const std::size_t end = body.find("</script>");
  if (begin == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no page data in: " << body;
    return nlohmann::json();
  }
  nlohmann::json data = nlohmann::json::parse(body.substr(begin + 8, end - begin - 8), nullptr, false);
  EXPECT_FALSE(data.is_discarded()) << body;
  return data;
}

}  // namespace quendal::testing
