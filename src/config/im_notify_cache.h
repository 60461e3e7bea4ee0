// The side file of the im_notify section, cache/im_notify.json relative to
// the working directory (the project root). The configuration file holds the
// section with zero values; its contents live here. Used by the
// configuration store only.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "config/config_model.h"
#include "platform/result.h"

namespace quendal {

inline constexpr const char* kIMNotifyCachePath = "cache/im_notify.json";
inline constexpr const char* kIMNotifyLegacyB64Path = "cache/im_notify.b64";

// Writes the section to cache/im_notify.json (mode 0600; "cache" is created
// with mode 0755 when missing).
Status SaveIMNotifyCache(const IMNotifyConfig& section);

// Reads and parses a side file: the section and true, or an empty section
// and false.
std::pair<IMNotifyConfig, bool> ReadIMNotifyJSONFile(const std::string& path);

// Moves the section out of the legacy cache/im_notify.b64 (Base64 of the
// JSON) into cache/im_notify.json and deletes the old file.
std::pair<IMNotifyConfig, bool> MigrateIMNotifyFromLegacyB64();

// The side file, else the legacy file, else an empty section and false.
std::pair<IMNotifyConfig, bool> LoadIMNotifyCache();

// Puts the side file's section into `record`; when there is none, saves the
// record's own section as the side file (a failure is ignored).
void ApplyIMNotifyFromCache(Config& record);

// Standard Base64 with padding (line breaks ignored); nullopt when invalid.
std::optional<std::string> DecodeStdBase64(std::string_view text);

}  // namespace quendal
