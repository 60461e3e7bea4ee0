// The process-wide set of page templates: loading, reloading and rendering.
//
// The set is parsed from a fixed list of files under the template directory
// with the functions of template_functions.h, and replaced whole on every
// successful reload; a published set is never changed, so renders run
// without holding the lock. With app.debug on, every render reloads the
// set first and keeps the last good one when that fails.
//
// Pages are rendered by the name of their file ("public/404.html"). The
// files of one set share one namespace of defined templates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "services/pages/template_data.h"

namespace quendal {

// The 49 files of the set, as "<directory>/<file>", in load order.
const std::vector<std::string>& TemplateFileNames();

// Replaces the template directory; an empty text restores the default:
// <project root>/template/default, or template/default relative to the
// working directory while the project root is unknown.
void SetTemplateDir(std::string dir);
std::string TemplateDir();

// Parses every listed file into a new set and publishes it. A missing or
// unparsable file fails the reload with the engine's message; the set in
// force stays then.
Status ReloadTemplates();

// Runs the template `name` with `data` into memory. Fills the defaults of
// `data` first (Year, AdminBrandTitle, ProductName, ProductCode, BrandTeam,
// BrandURL, BrandHost, GeneratorMeta, CopyrightMeta, FaviconHref and
// FaviconType, each only when empty; Version always) and its language
// switcher (from data.switcher_request and data.locale). Fails on an unknown
// name, a failing function or when no set can be loaded; nothing is
// returned then.
Result<std::string> Render(std::string_view name, TemplateData& data);

// Forgets the published set and the directory, as at process start.
void ResetTemplatesForTesting();

}  // namespace quendal
