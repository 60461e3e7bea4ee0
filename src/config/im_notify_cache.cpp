/*
 * Keeps the im_notify section in a side file and brings it into the configuration record.
 * ApplyIMNotifyFromCache drives the load: the JSON file is tried first, then the legacy Base64
 * file, and when neither yields a section the record's own one is written out. Results travel as a
 * section with a flag, and the section counts only when the flag is true.
 */
#include "config/im_notify_cache.h"

#include <unistd.h>

#include "config/config_json.h"
#include "config/file_util.h"
#include "platform/atomic_file.h"
#include "platform/text/unicode_space.h"

namespace quendal {

Status SaveIMNotifyCache(const IMNotifyConfig& section) {
  if (Status st = MakeDirs("cache", 0755); !st) return st;
  return WriteFileAtomic(kIMNotifyCachePath, EncodeIMNotifyJSON(section), 0600);
}

std::pair<IMNotifyConfig, bool> ReadIMNotifyJSONFile(const std::string& path) {
  std::optional<std::string> bytes = ReadFileIfPresent(path);
  if (!bytes.has_value()) return {IMNotifyConfig{}, false};
  Result<IMNotifyConfig> parsed = ParseIMNotifyJSON(*bytes);
  if (!parsed.ok()) return {IMNotifyConfig{}, false};
  return {std::move(parsed).value(), true};
}

std::pair<IMNotifyConfig, bool> MigrateIMNotifyFromLegacyB64() {
  std::optional<std::string> raw = ReadFileIfPresent(kIMNotifyLegacyB64Path);
  if (!raw.has_value()) return {IMNotifyConfig{}, false};
  // The decoder skips only line breaks, so surrounding blanks are trimmed here.
  std::optional<std::string> decoded = DecodeStdBase64(text::TrimSpace(*raw));
  if (!decoded.has_value()) return {IMNotifyConfig{}, false};
  Result<IMNotifyConfig> parsed = ParseIMNotifyJSON(*decoded);
  if (!parsed.ok()) return {IMNotifyConfig{}, false};
  // The new file is written before the old one is removed, so a failed save leaves the legacy data
  // for a later attempt.
  if (!SaveIMNotifyCache(*parsed).ok()) return {IMNotifyConfig{}, false};
  (void)::unlink(kIMNotifyLegacyB64Path);
  return {std::move(parsed).value(), true};
}

std::pair<IMNotifyConfig, bool> LoadIMNotifyCache() {
  auto from_json = ReadIMNotifyJSONFile(kIMNotifyCachePath);
  if (from_json.second) return from_json;
  auto from_b64 = MigrateIMNotifyFromLegacyB64();
  if (from_b64.second) return from_b64;
  return {IMNotifyConfig{}, false};
}

void ApplyIMNotifyFromCache(Config& record) {
  auto [section, ok] = LoadIMNotifyCache();
  if (ok) {
    record.im_notify = std::move(section);
    return;
  }
  (void)SaveIMNotifyCache(record.im_notify);
}

// Four characters give 24 bits, cut into three bytes: "TWFu" has the values 19, 22, 5 and 46,
// which make 0x4d616e, or "Man". Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> DecodeStdBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + static_cast<size_t>(k)];
      // Padding counts only as the third or fourth character of the last group; elsewhere "="
      // reaches value() and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // One "=" drops the last byte and two drop the last two: "TQ==" gives only "M".
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace quendal
