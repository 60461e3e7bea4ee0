// The configuration's JSON form: lenient reading of config.json and of the
// im_notify side file, and their ordered, two-space-indented written form.
#pragma once

#include <string>
#include <string_view>

#include "config/config_model.h"
#include "platform/result.h"

namespace quendal {

// Reads a configuration file's text into a record (no defaults applied).
// Keys match their field exactly, else without regard to letter case; unknown
// keys are ignored; a value of the wrong type or invalid JSON is an error.
Result<Config> ParseConfigJSON(std::string_view text);

// Reads the im_notify section's side file text.
Result<IMNotifyConfig> ParseIMNotifyJSON(std::string_view text);

// True when the text's ipgeo section holds both paths (non-blank after
// trimming); other sections are not looked at. False for unparsable text.
bool FileHoldsBothIPGeoPaths(std::string_view text);

// The file form of a record exactly as given: sections and keys in their
// declared order, empty optional keys left out, two-space indentation,
// "<" ">" "&" escaped, one final newline.
std::string EncodeConfigJSON(const Config& config);

// The file form of the im_notify section alone.
std::string EncodeIMNotifyJSON(const IMNotifyConfig& section);

}  // namespace quendal
