/*
 * Builds the maintenance page's two JSON answers about the IP databases. The status answer uses
 * local data only: the download snapshot, the recorded versions and a stat of both configured
 * files. The check answer asks the hub about each kind and compares the publish time with the
 * recorded one. Both load the version records once and hand each kind its own entry.
 */
#include <sys/stat.h>

#include "services/maintenance/ipgeo_download.h"

namespace quendal {
namespace {

struct FileInfo {
  std::string path{};
  std::string abs_path{};
  bool exists = false;
  int64_t size_bytes = 0;
  int64_t modified_at = 0;
};

// An empty path, a failed stat and a directory give the same result: exists stays false, with size
// and time 0.
FileInfo InfoOf(const std::string& root, const std::string& path) {
  FileInfo info{.path = path, .abs_path = IpgeoAbsolutePath(root, path)};
  struct stat st{};
  if (!info.abs_path.empty() && ::stat(info.abs_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    info.exists = true;
    info.size_bytes = static_cast<int64_t>(st.st_size);
    info.modified_at = static_cast<int64_t>(st.st_mtime);
  }
  return info;
}

nlohmann::ordered_json FileJSON(const FileInfo& f, const std::optional<IpgeoMetaEntry>& meta) {
  nlohmann::ordered_json o;  // sorted keys, as every map of the answer
  // ordered_json keeps insertion order, so the sorting is done by hand: a new key must be assigned
  // at its alphabetical place.
  o["abs_path"] = f.abs_path;
  o["exists"] = f.exists;
  if (meta) {
    o["meta_published_at"] = meta->published_at;
    o["meta_sha256"] = meta->sha256;
  }
  o["modified_at"] = f.modified_at;
  o["path"] = f.path;
  o["size_bytes"] = f.size_bytes;
  return o;
}

nlohmann::ordered_json CheckEntry(const std::string& root, const char* kind, const std::optional<IpgeoMetaEntry>& meta) {
  nlohmann::ordered_json o;
  auto pkg = FetchHubIpgeoPackage(kind);
  // The outer test is a failed lookup, the inner one a hub with no usable package; only the first
  // carries an error text.
  if (!pkg || !*pkg) {
    o["available"] = false;
    o["error"] = pkg ? "" : pkg.error().message;
    o["hub"] = nullptr;
    o["kind"] = kind;
    o["updatable"] = false;
    return o;
  }
  const HubIpgeoPackage& p = **pkg;
  const int64_t local = meta ? meta->published_at : 0;
  const bool exists = InfoOf(root, ConfiguredIpgeoPath(kind)).exists;
  // A missing file wins over any recorded version. A file without a record counts as published at
  // 0, so a package published at 1700000000 makes it "outdated".
  const std::string status = !exists ? "missing" : local < p.published_at ? "outdated" : "latest";
  o["available"] = true;
  o["error"] = "";
  nlohmann::ordered_json hub;
  hub["filename"] = p.filename;
  hub["published_at"] = p.published_at;
  hub["release_date"] = p.release_date;
  hub["sha256"] = p.sha256;
  hub["size_bytes"] = p.size_bytes;
  hub["title"] = p.title;
  o["hub"] = hub;
  o["kind"] = kind;
  o["local_published_at"] = local;
  o["status"] = status;
  o["updatable"] = status != "latest";
  return o;
}

}  // namespace

nlohmann::ordered_json IpgeoStatusPayload(const std::string& root) {
  const IpgeoMeta meta = LoadIpgeoMeta(root);
  nlohmann::ordered_json data;
  data["download"] = IpgeoStatusJSON(IpgeoStatusSnapshot());
  data["meta"] = nlohmann::ordered_json(IpgeoMetaJSON(meta));
  data["v4"] = FileJSON(InfoOf(root, ConfiguredIpgeoPath("v4")), meta.v4);
  data["v6"] = FileJSON(InfoOf(root, ConfiguredIpgeoPath("v6")), meta.v6);
  return data;
}

nlohmann::ordered_json IpgeoCheckPayload(const std::string& root) {
  const IpgeoMeta meta = LoadIpgeoMeta(root);
  nlohmann::ordered_json data;
  data["v4"] = CheckEntry(root, "v4", meta.v4);
  data["v6"] = CheckEntry(root, "v6", meta.v6);
  return data;
}

}  // namespace quendal
