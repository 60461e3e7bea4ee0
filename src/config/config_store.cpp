// The live record, its lock and the writing of the configuration files.
#include <unistd.h>

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "config/config.h"
#include "config/config_json.h"
#include "config/config_testing.h"
#include "config/file_util.h"
#include "config/im_notify_cache.h"
#include "config/favicon_path.h"
#include "config/logo_fields.h"
#include "config/project_root.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

struct Store {
  // Serialises loads and saves: change, write and publish happen as one step.
  std::mutex save_mu;
  // Guards `live` and `path`; held exclusively only to swap them, so readers
  // never wait for a disk write.
  std::shared_mutex mu;
  ConfigPtr live;
  std::string path;
};

Store& TheStore() {
  static Store store;
  return store;
}

void Publish(ConfigPtr record, const std::string* path) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.live = std::move(record);
  if (path != nullptr) s.path = *path;
}

std::pair<ConfigPtr, std::string> Snapshot() {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return {s.live, s.path};
}

void FillLoadDefaults(Config& c) {
  if (c.database.charset.empty()) c.database.charset = "utf8mb4";
  if (c.database.collation.empty()) c.database.collation = "utf8mb4_unicode_ci";
  if (c.server.host.empty()) c.server.host = "0.0.0.0";
  if (c.server.port == 0) c.server.port = 8020;
  NormalizeAppLogoFields(c.app);
  c.app.favicon_url = NormalizeFaviconWebPath(c.app.favicon_url);
  if (c.app.favicon_revision < 0) c.app.favicon_revision = 0;
  if (c.quota.default_max_sites <= 0) c.quota.default_max_sites = 5;
  if (c.visitor.events_retention_days <= 0) c.visitor.events_retention_days = 90;
}

// Writes the im_notify side file, then the configuration file (with the
// section zeroed). When the second write fails, the side file is put back as
// it was, so the two files never hold halves of different saves.
Status WriteConfigFile(const Config& record, const std::string& path) {
  if (path.empty()) return Error{"config path unset"};
  const std::optional<std::string> old_side = ReadFileIfPresent(kIMNotifyCachePath);
  if (Status st = SaveIMNotifyCache(record.im_notify); !st) return st;

  Config copy = record;
  copy.im_notify = IMNotifyConfig{};
  Status st = WriteFileAtomic(path, EncodeConfigJSON(copy), 0600);
  if (!st) {
    const std::optional<std::string> new_side = ReadFileIfPresent(kIMNotifyCachePath);
    if (new_side != old_side) {
      if (old_side.has_value()) {
        (void)WriteFileAtomic(kIMNotifyCachePath, *old_side, 0600);
      } else {
        (void)::unlink(kIMNotifyCachePath);
      }
    }
  }
  return st;
}

bool BothIPGeoPathsSet(const IPGeoConfig& g) { return !text::IsBlank(g.v4_xdb_path) && !text::IsBlank(g.v6_xdb_path); }

}  // namespace

Result<ConfigPtr> LoadConfig(const std::string& path) {
  Result<std::string> bytes = ReadWholeFile(path);
  if (!bytes.ok()) return bytes.error();
  Result<Config> parsed = ParseConfigJSON(*bytes);
  if (!parsed.ok()) return parsed.error();

  Store& s = TheStore();
  std::lock_guard save_lock(s.save_mu);  // the side file is read and may be written
  Config record = std::move(parsed).value();
  FillLoadDefaults(record);
  ApplyIMNotifyFromCache(record);
  const bool file_has_both = BothIPGeoPathsSet(record.ipgeo);
  const bool filled = EnsureIPGeoDefaults(&record);

  auto live = std::make_shared<const Config>(std::move(record));
  Publish(live, &path);
  if (filled || !file_has_both) {
    if (Status st = WriteConfigFile(*live, path); st) {
      log::Info("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
    } else {
      log::Info("Warning: persist ipgeo defaults on load failed: " + st.error().message);
    }
  }
  return ConfigPtr(live);
}

ConfigPtr GetConfig() { return Snapshot().first; }

std::string ConfigFilePath() { return Snapshot().second; }

Status UpdateAndSave(const ConfigChange& change) {
  Store& s = TheStore();
  std::lock_guard save_lock(s.save_mu);
  auto [current, path] = Snapshot();
  if (!current) return Error{"config not loaded"};

  auto next = std::make_shared<Config>(*current);
  if (change) {
    try {
      if (Status st = change(*next); !st) return st;
    } catch (const std::exception& e) {
      return Error{std::string("config change failed: ") + e.what()};
    }
  }
  // The change is live from here on, even when the write below fails: the
  // caller gets the write's error, and the next save writes the record again.
  std::shared_ptr<const Config> live = next;
  Publish(std::move(next), nullptr);
  return WriteConfigFile(*live, path);
}

Status SaveConfig(std::string_view path, const Config* record) {
  if (record == nullptr) return Error{"config nil"};
  Store& s = TheStore();
  std::lock_guard save_lock(s.save_mu);
  const std::string target = text::IsBlank(path) ? Snapshot().second : std::string(path);
  auto next = std::make_shared<const Config>(*record);
  if (Status st = WriteConfigFile(*next, target); !st) return st;
  Publish(std::move(next), nullptr);
  return Status::Ok();
}

std::string ResolveUnderConfigDir(std::string_view relative) {
  const std::string_view trimmed = text::TrimSpace(relative);
  if (trimmed.empty()) return std::string();
  std::string config_path = ConfigFilePath();
  if (config_path.empty()) config_path = "config.json";
  Result<std::string> abs = AbsolutePath(config_path);
  if (!abs.ok()) return std::string(trimmed);
  return CleanFilePath(DirOfPath(*abs) + "/" + std::string(trimmed));
}

bool EnsureIPGeoDefaults(Config* record) {
  if (record == nullptr) return false;
  bool filled = false;
  if (text::IsBlank(record->ipgeo.v4_xdb_path)) {
    record->ipgeo.v4_xdb_path = kDefaultIPv4XdbPath;
    filled = true;
  }
  if (text::IsBlank(record->ipgeo.v6_xdb_path)) {
    record->ipgeo.v6_xdb_path = kDefaultIPv6XdbPath;
    filled = true;
  }
  return filled;
}

void PersistIPGeoDefaultsIfNeeded() {
  auto [current, path] = Snapshot();
  if (!current) return;
  bool file_has_both = false;
  if (std::optional<std::string> bytes = ReadFileIfPresent(path); bytes.has_value()) {
    file_has_both = FileHoldsBothIPGeoPaths(*bytes);
  }
  if (BothIPGeoPathsSet(current->ipgeo) && file_has_both) return;
  Status st = UpdateAndSave([](Config& c) {
    EnsureIPGeoDefaults(&c);
    return Status::Ok();
  });
  if (st) {
    log::Info("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
  } else {
    log::Info("Warning: persist ipgeo defaults failed: " + st.error().message);
  }
}

void ResetConfigStateForTesting() {
  Store& s = TheStore();
  std::lock_guard save_lock(s.save_mu);
  std::unique_lock lock(s.mu);
  s.live.reset();
  s.path.clear();
}

}  // namespace quendal
