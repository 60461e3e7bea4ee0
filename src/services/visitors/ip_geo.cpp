/*
 * Keeps one opened ip2region service in a process-wide shared pointer and turns address texts into
 * places with it. InitIPGeo resolves both paths, drops the missing files and builds the new
 * service completely before SwapHandle publishes it, so a build error returns with the old one
 * untouched. LookupIPGeo answers loopback and private addresses itself; for the rest it copies the
 * pointer under a shared lock, searches with the lock released and hands the found text to
 * ParseIPRegion.
 */
#include "services/visitors/ip_geo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "config/config_model.h"
#include "infra/geo/ip2region.h"
#include "infra/geo/xdb.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// How long a reload waits for each idle searcher of the old handle.
constexpr std::chrono::seconds kReloadCloseTimeout{10};

// ParseIPRegion moves its results out by the fixed indexes 0 to 4, so a smaller value here would
// read past the array.
constexpr int kRegionFields = 5;

// Guards the pointer in Handle(), not the databases behind it: readers hold it shared just long
// enough to copy the pointer, SwapHandle holds it exclusively.
std::shared_mutex& HandleMutex() {
  static std::shared_mutex mu;
  return mu;
}

// The databases in service, or null.
std::shared_ptr<xdb::Ip2Region>& Handle() {
  static std::shared_ptr<xdb::Ip2Region> handle;
  return handle;
}

// Puts `next` in service and closes the one it replaces. The old handle is
// closed after the lock is released: lookups never wait for it, and
// lookups still holding it keep it alive until they finish.
void SwapHandle(std::shared_ptr<xdb::Ip2Region> next) {
  std::shared_ptr<xdb::Ip2Region> old;
  {
    std::unique_lock lock(HandleMutex());
    old = std::exchange(Handle(), std::move(next));
  }
  // Null when nothing was in service before, as on the first load.
  if (old) old->CloseTimeout(kReloadCloseTimeout);
}

// Normalizes by text alone, without touching the disk or following links: "/srv/app/../data//x/"
// becomes "/srv/data/x". The root "/" keeps its slash.
std::string CleanPath(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// With the root "/srv/app", " data/a.xdb " gives "/srv/app/data/a.xdb", while an absolute path
// ignores the root. If the working directory cannot be read either, the path stays relative.
std::string ResolveXdbPath(std::string_view root, std::string_view configured, std::string_view fallback) {
  std::string path(text::TrimSpace(configured));
  if (path.empty()) path = fallback;
  std::string base(root);
  if (base.empty()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) base = cwd.string();
  }
  if (path.starts_with("/") || base.empty()) return CleanPath(path);
  return CleanPath(base + "/" + path);
}

// True when the file can be examined; otherwise logs why its family is off.
bool XdbPresent(const std::string& path, std::string_view family) {
  struct stat st {};
  // Whatever makes stat fail counts as missing, a denied directory included, so the family is
  // switched off instead of InitIPGeo failing.
  if (::stat(path.c_str(), &st) == 0) return true;
  const std::string v = family == "IPv4" ? "v4" : "v6";
  log::Info("warn: [ipgeo] ip2region " + v + " xdb 未找到，" + std::string(family) + " 归属地不可用: " + path + " (" +
            "stat " + path + ": " + std::strerror(errno) + ")");
  return false;
}

// Loopback, private or link-local addresses, which no database places.
std::optional<IPGeoInfo> SpecialPlace(const xdb::IPAddress& ip) {
  const uint8_t* b = ip.bytes.data();
  bool loopback = false, private_net = false;
  if (ip.size == 4) {
    loopback = b[0] == 127;
    // The mask keeps the upper four bits, so 172.16 to 172.31 match (31 & 0xf0 is 16) and 172.32
    // does not. The last two ranges are link-local: 169.254.x.x and the multicast block 224.0.0.x.
    private_net = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
                  (b[0] == 169 && b[1] == 254) || (b[0] == 224 && b[1] == 0 && b[2] == 0);
  } else {
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::memcmp(b, kLoopback, sizeof kLoopback) == 0;
    // Unique local addresses (fc and fd), link-local ones (fe80 to febf, by the top two bits of
    // the second byte) and multicast of link-local scope, whatever its flag bits.
    private_net = (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
                  (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
  }
  if (loopback) return IPGeoInfo{.country = "本地", .country_code = "LOCAL"};
  if (private_net) return IPGeoInfo{.country = "内网", .country_code = "PRIVATE"};
  return std::nullopt;
}

}  // namespace

Status InitIPGeo(std::string_view root, std::string_view v4_path, std::string_view v6_path) {
  std::string v4 = ResolveXdbPath(root, v4_path, kDefaultIPv4XdbPath);
  std::string v6 = ResolveXdbPath(root, v6_path, kDefaultIPv6XdbPath);
  // From here on an empty path means that the family is off; the checks and log lines below rely
  // on it.
  if (!XdbPresent(v4, "IPv4")) v4.clear();
  if (!XdbPresent(v6, "IPv6")) v6.clear();

  if (v4.empty() && v6.empty()) {
    SwapHandle(nullptr);
    log::Info("warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ 后重启）");
    return Status::Ok();
  }
  Result<std::unique_ptr<xdb::Ip2Region>> built = xdb::Ip2Region::NewWithPath(v4, v6);
  if (!built.ok()) return built.error();
  SwapHandle(std::shared_ptr<xdb::Ip2Region>(std::move(*built)));
  if (!v4.empty() && !v6.empty()) {
    log::Debug("[ipgeo] ip2region v4+v6 ready: v4=" + v4 + " v6=" + v6);
  } else if (!v4.empty()) {
    log::Debug("[ipgeo] ip2region v4 ready (v6 off): " + v4);
  } else {
    log::Debug("[ipgeo] ip2region v6 ready (v4 off): " + v6);
  }
  return Status::Ok();
}

IPGeoInfo LookupIPGeo(std::string_view ip) {
  std::string_view text = text::TrimSpace(ip);
  // For "[2001:db8::1]:443" the bracket closes at index 12, so the 11 characters between are kept
  // and the port falls away. A port after an unbracketed address is not removed.
  if (text.size() > 1 && text.front() == '[') {
    const std::size_t close = text.rfind(']');
    if (close != std::string_view::npos && close > 0) text = text::TrimSpace(text.substr(1, close - 1));
  }
  if (text.empty()) return {};
  // Runs before the handle is looked at, so these places are known even with no database loaded. A
  // text that does not parse is not refused here; it goes on to the search.
  if (Result<xdb::IPAddress> parsed = xdb::ParseIP(text); parsed.ok()) {
    if (std::optional<IPGeoInfo> special = SpecialPlace(*parsed)) return *special;
  }
  std::shared_ptr<xdb::Ip2Region> handle;
  {
    std::shared_lock lock(HandleMutex());
    handle = Handle();
  }
  if (!handle) return {};
  Result<std::string> region = handle->SearchText(text);
  if (!region.ok() || text::IsBlank(*region)) return {};
  return ParseIPRegion(*region);
}

// Works from bar to bar: "Chile|0|Arica" sets country and city, leaves the region empty because of
// the "0", and stops at the third field, which has no bar after it.
IPGeoInfo ParseIPRegion(std::string_view region) {
  std::string fields[kRegionFields];
  std::size_t pos = 0;
  for (int i = 0; i < kRegionFields; ++i) {
    const std::size_t bar = region.find('|', pos);
    const std::string_view field =
        text::TrimSpace(region.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
    if (field != "0") fields[i] = std::string(field);
    if (bar == std::string_view::npos) break;
    // May equal the text's length after a trailing bar; substr accepts that position and gives an
    // empty field.
    pos = bar + 1;
  }
  return IPGeoInfo{.country = std::move(fields[0]),
                   .region = std::move(fields[1]),
                   .city = std::move(fields[2]),
                   .isp = std::move(fields[3]),
                   .country_code = std::move(fields[4])};
}

}  // namespace quendal
