/*
 * Fetches an IP database package, checks and installs it on a detached thread, and keeps one
 * status record that callers can poll meanwhile. StartIpgeoDownload claims g_running, asks the hub
 * for the package and hands it to RunDownloadAndInstall; progress goes through SetStatus, which
 * also mirrors the record to disk. The stream callbacks write, hash and count the body in one
 * pass, so the digest is ready when the body ends. Extraction, the version record and the reload
 * follow in that order, so a version is recorded only for a file already in place. An error from
 * that function reaches the record through the thread.
 */
#include "services/maintenance/ipgeo_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "config/file_util.h"
#include "config/project_root.h"
#include "infra/official_hub.h"
#include "platform/atomic_file.h"
#include "platform/http/http_client.h"
#include "platform/json.h"
#include "platform/text/ascii_text.h"
#include "platform/text/gofmt.h"
#include "platform/text/unicode_space.h"
#include "services/maintenance/ipgeo_download_testing.h"
#include "services/visitors/ip_geo.h"

namespace quendal {
namespace {

constexpr const char* kDownloadDir = "cache/ipgeo-download";
constexpr const char* kMetaFile = "cache/ipgeo_meta.json";
constexpr const char* kStatusFile = "cache/ipgeo-download.json";
constexpr int kMaxRedirects = 10;

// Guards the three variables below. It is not recursive, so code that holds it must not call
// SetStatus or IpgeoStatusSnapshot.
std::mutex g_mu;
IpgeoDownloadStatus g_status;
// Stays true from before the hub lookup until the job's last status change is written, which is
// longer than the record's state reads "running".
bool g_running = false;
std::string g_status_root;  // where the status file of the running download goes

// An empty root leaves the path relative to the working directory.
std::string PathIn(const std::string& root, std::string_view rel) {
  return root.empty() ? std::string(rel) : root + "/" + std::string(rel);
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Applies `change` under the lock, stamps the record and rewrites its file.
template <class F>
void SetStatus(F&& change) {
  std::string bytes, root;
  {
    // The text and the root are copied out under the lock and the disk is touched after its
    // release, so a slow disk does not block readers of the status. `change` runs with the lock
    // held and must not take it again.
    std::lock_guard lock(g_mu);
    change(g_status);
    g_status.updated_at = NowUnix();
    bytes = json::DumpOrdered(IpgeoStatusJSON(g_status));
    root = g_status_root;
  }
  // A failed write is ignored: the record in memory is what the program answers from, and the
  // download goes on.
  if (MakeDirs(PathIn(root, "cache"), 0755)) (void)WriteFileAtomic(PathIn(root, kStatusFile), bytes, 0644);
}

// Finalises the context, so it can be called once per digest. Each byte gives its high half first:
// 0xa7 becomes "a7", in lower case.
std::string HexDigest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Counts the downloaded bytes and reports progress at most every
// kIpgeoReportEvery (and at least once a second while bytes arrive).
class ProgressWriter {
 public:
  explicit ProgressWriter(int64_t total) : total_(total) {}

  void Write(std::size_t n) {
    using Clock = std::chrono::steady_clock;
    recv_ += static_cast<int64_t>(n);
    const Clock::time_point now = Clock::now();
    // The first chunk only sets the baseline for time and bytes; without an earlier moment there
    // is no interval to compute a speed from.
    if (!started_) {
      started_ = true;
      last_at_ = force_at_ = now;
      last_n_ = recv_;
      return;
    }
    if (now - last_at_ < kIpgeoReportEvery && now - force_at_ < std::chrono::seconds(1)) return;
    const double secs = std::chrono::duration<double>(now - last_at_).count();
    // Speed covers the interval since the last report, not the whole transfer: 1,000,000 bytes in
    // 0.25 s gives 4,000,000 bytes per second. A zero interval keeps the former value.
    if (secs > 0) speed_ = static_cast<int64_t>(static_cast<double>(recv_ - last_n_) / secs);
    last_at_ = force_at_ = now;
    last_n_ = recv_;
    int percent = 0;
    if (total_ > 0) {
      // The transfer is scaled to 0..90, leaving the rest for installation: 5,000,000 of
      // 10,000,000 bytes gives 45. The cap holds when more arrives than was announced, and a tiny
      // start shows 1 rather than 0. With an unknown total the percentage stays 0.
      const int64_t p = recv_ * kIpgeoDownloadPercentMax / total_;
      percent = static_cast<int>(std::min<int64_t>(p, kIpgeoDownloadPercentMax));
      if (percent == 0 && recv_ > 0) percent = 1;
    }
    SetStatus([&](IpgeoDownloadStatus& s) {
      s.state = "running";
      s.received = recv_;
      s.total = total_;
      s.percent = percent;
      s.speed_bps = speed_;
    });
  }
  int64_t received() const { return recv_; }

 private:
  int64_t total_;
  int64_t recv_ = 0;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_at_, force_at_;
  int64_t last_n_ = 0;
  int64_t speed_ = 0;
};

void SaveMetaKind(const std::string& root, const std::string& kind, const IpgeoMetaEntry& entry) {
  if (!MakeDirs(PathIn(root, "cache"), 0755)) return;
  // The file holds both kinds, so it is read again and only one entry replaced; writing the new
  // entry alone would lose the other kind's version. The single running download keeps two such
  // updates from overlapping.
  IpgeoMeta meta = LoadIpgeoMeta(root);
  (kind == "v6" ? meta.v6 : meta.v4) = entry;
  std::string bytes = json::DumpIndented(IpgeoMetaJSON(meta));
  while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  (void)WriteFileAtomic(PathIn(root, kMetaFile), bytes, 0644);
}

Status RunDownloadAndInstall(const std::string& root, const HubIpgeoPackage& pkg) {
  const std::string dir = PathIn(root, kDownloadDir);
  if (Status st = MakeDirs(dir, 0755); !st) return st;
  std::string name = FilepathBaseSafe(pkg.filename);
  // An empty or dot name would make the package path the directory itself or its parent, so a name
  // such as "ip2region_v4.zip" is used instead.
  if (name.empty() || name == "." || name == "..") name = "ip2region_" + pkg.kind + ".zip";
  const std::string package_path = dir + "/" + name;
  // The body is collected under the ".part" name and gets its final name only once the digest
  // matches.
  const std::string part_path = package_path + ".part";
  ::unlink(part_path.c_str());

  http::ClientRequest request;
  request.url = pkg.package_url;
  request.timeout = kIpgeoDownloadTimeout;
  request.max_body_bytes = kIpgeoMaxPackageBytes;
  request.follow_redirects = true;
  request.max_redirects = kMaxRedirects;
  // The check comes after the request is filled in and before any file is opened or request sent.
  if (Status st = GuardOfficialDownload(request); !st) return Error{"官方下载地址不安全，已拒绝"};

  // -1 also records that on_head never opened the file, which the close and the choice of error
  // text below rely on.
  int fd = -1;
  int http_status = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Error{"sha256: cannot start"};
  std::optional<ProgressWriter> progress;
  http::BodySink sink;
  sink.on_head = [&](const http::ClientResponse& head) -> Status {
    http_status = head.status;
    // The placeholder text is not shown: http_status was stored first, and the error branch after
    // the stream builds the message from it.
    if (head.status != 200) return Error{"status"};
    fd = ::open(part_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error{ErrnoText("open", part_path)};
    int64_t expected = 0;
    const std::string length(text::TrimSpace(head.headers.Get("Content-Length")));
    // strtoll gives 0 for text that is not a number, so a missing, zero or unreadable length falls
    // back to the size the hub declared.
    if (!length.empty()) expected = std::strtoll(length.c_str(), nullptr, 10);
    if (expected < 1) expected = pkg.size_bytes;
    progress.emplace(expected);
    SetStatus([&](IpgeoDownloadStatus& s) {
      s.total = expected;
      s.received = 0;
      s.percent = 0;
      s.speed_bps = 0;
    });
    return Status::Ok();
  };
  // Relies on on_head having opened fd and created progress.
  sink.on_data = [&](std::string_view bytes) -> Status {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may take fewer bytes than offered, so the loop continues from `done`; an interrupted
      // call is simply repeated.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{ErrnoText("write", part_path)};
      done += static_cast<std::size_t>(n);
    }
    EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
    progress->Write(bytes.size());
    return Status::Ok();
  };
  auto res = http::Stream(request, sink);
  // Closed before any of the outcomes is examined, so no return below leaks the descriptor. A file
  // that was never opened counts as closed.
  const bool closed_ok = fd < 0 || ::close(fd) == 0;
  if (!res) {
    ::unlink(part_path.c_str());
    // The order of these tests picks the message: a refused HTTP status comes first, because
    // on_head turned it into a stream error, then the size cap, then errors after the file was
    // opened, and last the connection.
    if (http_status != 0 && http_status != 200) return Error{"下载 HTTP " + std::to_string(http_status)};
    if (res.error().message == http::kErrBodyTooLarge) return Error{"包体积超过上限"};
    if (fd >= 0 && http_status == 200) return res.error();  // a failure of the file or of the copy
    return Error{"下载失败: " + res.error().message};
  }
  if (res->status != 200) {
    ::unlink(part_path.c_str());
    return Error{"下载 HTTP " + std::to_string(res->status)};
  }
  if (!closed_ok) {
    ::unlink(part_path.c_str());
    return Error{ErrnoText("close", part_path)};
  }
  const int64_t copied = progress ? progress->received() : 0;
  // HexDigest produces lower case, and the comparison ignores case, so the spelling of the hub's
  // digest does not matter.
  if (!text::EqualFoldAscii(HexDigest(sha.get()), pkg.sha256)) {
    ::unlink(part_path.c_str());
    return Error{"SHA256 校验失败"};
  }
  ::unlink(package_path.c_str());
  if (::rename(part_path.c_str(), package_path.c_str()) != 0) {
    // The text is built before the unlink, which could overwrite errno.
    const Error e{ErrnoText("rename", part_path)};
    ::unlink(part_path.c_str());
    return e;
  }
  SetStatus([&](IpgeoDownloadStatus& s) {
    s.received = copied;
    // Neither the response nor the hub gave a size, so the bytes counted become the total.
    if (s.total <= 0) s.total = copied;
    s.percent = kIpgeoDownloadPercentMax;
    s.speed_bps = 0;
  });

  // The database goes where the configuration says it is read from.
  const std::string entry_name = pkg.kind == "v6" ? "ip2region_v6.xdb" : "ip2region_v4.xdb";
  // Any kind other than "v6" is treated as v4, here as in the entry name above and the version
  // record below, so the three stay in step.
  const std::string target = IpgeoAbsolutePath(root, ConfiguredIpgeoPath(pkg.kind == "v6" ? "v6" : "v4"));
  if (Status st = MakeDirs(DirOfPath(target), 0755); !st) return st;
  if (Status st = ExtractIpgeoZipSingleXdb(package_path, target, entry_name); !st) return st;
  ::unlink(package_path.c_str());
  SaveMetaKind(root, pkg.kind == "v6" ? "v6" : "v4",
               {.published_at = pkg.published_at,
                .sha256 = text::AsciiLower(pkg.sha256),
                .filename = pkg.filename,
                .installed_at = NowUnix()});
  PersistIPGeoDefaultsIfNeeded();
  // By now the new file is in place and its version recorded; a failed reload undoes neither,
  // which is why the message asks for a restart instead of a new download.
  if (Status st = InitIPGeo(root, ConfiguredIpgeoPath("v4"), ConfiguredIpgeoPath("v6")); !st) {
    return Error{"已覆盖库文件，但热加载失败，请重启进程: " + st.error().message};
  }
  return Status::Ok();
}

}  // namespace

std::string NormalizeIpgeoKind(std::string_view kind) {
  // " V6 " gives "v6", while "ipv4" gives "".
  const std::string k = text::AsciiLower(text::TrimSpace(kind));
  return k == "v4" || k == "v6" ? k : "";
}

std::string ConfiguredIpgeoPath(std::string_view kind) {
  const ConfigPtr config = GetConfig();
  const bool v6 = kind == "v6";
  std::string path;
  // Without a loaded configuration, or with a blank setting, the built-in default path is used, so
  // the result is empty only if that default is.
  if (config) path = std::string(text::TrimSpace(v6 ? config->ipgeo.v6_xdb_path : config->ipgeo.v4_xdb_path));
  if (path.empty()) path = v6 ? kDefaultIPv6XdbPath : kDefaultIPv4XdbPath;
  return path;
}

std::string IpgeoAbsolutePath(const std::string& root, std::string_view path) {
  const std::string p(text::TrimSpace(path));
  // A blank path stays blank instead of turning into the root directory, and InfoOf depends on
  // that. An absolute path ignores root; "data/v4.xdb" under "/srv/app" becomes
  // "/srv/app/data/v4.xdb".
  if (p.empty() || p.front() == '/') return p;
  return CleanFilePath(root.empty() ? p : root + "/" + p);
}

// There are three outcomes: an error when the lookup or its answer fails, an empty optional when
// the hub has nothing usable, and a package. Callers must test both layers before dereferencing.
Result<std::optional<HubIpgeoPackage>> FetchHubIpgeoPackage(std::string_view kind_text) {
  const std::string kind = NormalizeIpgeoKind(kind_text);
  if (kind.empty()) return Error{"kind 无效"};
  const std::string url = OfficialHubAPIURL("/api/v1/ipgeo", {{"kind", kind}});
  if (url.empty()) return Error{"未配置官方 Hub"};
  http::ClientRequest request;
  request.url = url;
  request.timeout = kIpgeoHubTimeout;
  request.max_body_bytes = kIpgeoHubAnswerMax;
  auto res = http::Send(request);
  if (!res && res.error().message == http::kErrBodyTooLarge) return Error{"Hub 响应解析失败"};
  if (!res) return Error{"连接官方 Hub 失败: " + res.error().message};
  if (res->status != 200) return Error{"Hub 返回 HTTP " + std::to_string(res->status)};
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // fails the next test.
  auto envelope = nlohmann::json::parse(res->body, nullptr, false);
  if (!envelope.is_object()) return Error{"Hub 响应解析失败"};
  const auto success = envelope.find("success");
  if (success == envelope.end() || !success->is_boolean() || !success->get<bool>()) {
    std::string message(text::TrimSpace(JSONStringField(envelope, "message")));
    return Error{message.empty() ? "Hub 返回失败" : message};
  }
  const auto data = envelope.find("data");
  // A missing, null or empty "data" is a regular answer meaning no package; another non-object,
  // such as [], is an error.
  if (data == envelope.end() || data->is_null() || (data->is_object() && data->empty())) {
    return std::optional<HubIpgeoPackage>();
  }
  if (!data->is_object()) return Error{"Hub 数据包解析失败"};
  for (const char* key : {"kind", "release_date", "filename", "package_url", "sha256", "title"}) {
    // Text fields may be absent or null, but a wrong type refuses the whole answer: "title": 5
    // ends here. The two numeric fields are not part of this test.
    if (auto it = data->find(key); it != data->end() && !it->is_null() && !it->is_string()) {
      return Error{"Hub 数据包解析失败"};
    }
  }
  HubIpgeoPackage pkg;
  pkg.kind = text::AsciiLower(text::TrimSpace(JSONStringField(*data, "kind")));
  if (pkg.kind.empty()) pkg.kind = kind;
  pkg.release_date = JSONStringField(*data, "release_date");
  pkg.published_at = JSONInt64Field(*data, "published_at");
  pkg.filename = std::string(text::TrimSpace(JSONStringField(*data, "filename")));
  pkg.package_url = std::string(text::TrimSpace(JSONStringField(*data, "package_url")));
  pkg.sha256 = text::AsciiLower(text::TrimSpace(JSONStringField(*data, "sha256")));
  pkg.size_bytes = JSONInt64Field(*data, "size_bytes");
  pkg.title = JSONStringField(*data, "title");
  // Without an address there is nothing to fetch, and without a digest the download could not be
  // checked, so such an entry counts as no package.
  if (pkg.package_url.empty() || pkg.sha256.empty()) return std::optional<HubIpgeoPackage>();
  if (!IsAllowedOTAPackageURL(pkg.package_url)) return Error{"官方下载地址不安全，已拒绝"};
  if (pkg.filename.empty()) pkg.filename = DefaultOTAFilenameFromURL(pkg.package_url);
  return std::optional<HubIpgeoPackage>(std::move(pkg));
}

Status StartIpgeoDownload(const std::string& root, std::string_view kind_text) {
  const std::string kind = NormalizeIpgeoKind(kind_text);
  if (kind.empty()) return Error{"kind 无效"};
  {
    std::lock_guard lock(g_mu);
    // Testing and setting the flag under one lock lets only one of two simultaneous starts
    // through. It is claimed before the slow hub lookup, so each later refusal must call clear or
    // further starts would stay blocked.
    if (g_running) return Error{"已有 IP 库下载任务进行中"};
    g_running = true;
  }
  auto clear = [] {
    std::lock_guard lock(g_mu);
    g_running = false;
  };
  auto pkg = FetchHubIpgeoPackage(kind);
  if (!pkg) {
    clear();
    return pkg.error();
  }
  if (!*pkg) {
    clear();
    return Error{"官方暂无登记该类型 IP 库"};
  }
  {
    std::lock_guard lock(g_mu);
    // Must precede the first SetStatus, which reads this root to find the status file.
    g_status_root = root;
  }
  HubIpgeoPackage package = std::move(**pkg);
  SetStatus([&](IpgeoDownloadStatus& s) {
    s.state = "running";
    s.kind = kind;
    s.filename = package.filename;
    s.total = package.size_bytes;
    s.received = 0;
    s.percent = 0;
    s.speed_bps = 0;
    s.error.clear();
  });
  try {
    // root and package are captured by value because the detached thread outlives this call and
    // its arguments.
    std::thread([root, package = std::move(package)] {
      Status st = RunDownloadAndInstall(root, package);
      SetStatus([&](IpgeoDownloadStatus& s) {
        if (st.ok()) {
          s.state = "done";
          s.percent = 100;
          s.error.clear();
        } else {
          s.state = "error";
          s.error = st.error().message;
        }
      });
      // Released only after the final record is written; otherwise a new start could set "running"
      // and then have it overwritten by this job's "done" or "error".
      std::lock_guard lock(g_mu);
      g_running = false;
    }).detach();
  } catch (const std::system_error& e) {
    SetStatus([&](IpgeoDownloadStatus& s) {
      s.state = "error";
      s.error = e.what();
    });
    clear();
  }
  return Status::Ok();
}

IpgeoDownloadStatus IpgeoStatusSnapshot() {
  std::lock_guard lock(g_mu);
  IpgeoDownloadStatus copy = g_status;
  // Only the copy is changed; the stored record keeps its empty state.
  if (copy.state.empty()) copy.state = "idle";
  return copy;
}

nlohmann::ordered_json IpgeoStatusJSON(const IpgeoDownloadStatus& s) {
  nlohmann::ordered_json o;
  o["state"] = s.state.empty() ? "idle" : s.state;
  if (!s.kind.empty()) o["kind"] = s.kind;
  if (!s.filename.empty()) o["filename"] = s.filename;
  o["received"] = s.received;
  o["total"] = s.total;
  o["percent"] = s.percent;
  o["speed_bps"] = s.speed_bps;
  if (!s.error.empty()) o["error"] = s.error;
  o["updated_at"] = s.updated_at;
  return o;
}

void DismissIpgeoDownloadStatus(const std::string& root) {
  {
    std::lock_guard lock(g_mu);
    // g_running also covers the hub lookup of a new start, when the record still shows the
    // previous job's result.
    if (g_running || g_status.state == "running") return;
    g_status_root = root;
  }
  SetStatus([](IpgeoDownloadStatus& s) { s = IpgeoDownloadStatus{.state = "idle"}; });
}

void ResetIpgeoDownloadForTesting() {
  std::lock_guard lock(g_mu);
  g_status = IpgeoDownloadStatus{};
  g_running = false;
}

IpgeoMeta LoadIpgeoMeta(const std::string& root) {
  IpgeoMeta meta;
  auto text = ReadFileIfPresent(PathIn(root, kMetaFile));
  // A missing file or one that is not a JSON object yields no entries, so both kinds read as
  // having no recorded version.
  if (!text) return meta;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return meta;
  auto entry = [&](const char* key) -> std::optional<IpgeoMetaEntry> {
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_object()) return std::nullopt;
    return IpgeoMetaEntry{.published_at = JSONInt64Field(*it, "published_at"),
                          .sha256 = JSONStringField(*it, "sha256"),
                          .filename = JSONStringField(*it, "filename"),
                          .installed_at = JSONInt64Field(*it, "installed_at")};
  };
  meta.v4 = entry("v4");
  meta.v6 = entry("v6");
  return meta;
}

nlohmann::json IpgeoMetaJSON(const IpgeoMeta& meta) {
  nlohmann::json o = nlohmann::json::object();
  auto put = [&](const char* key, const std::optional<IpgeoMetaEntry>& e) {
    // A kind without an entry is left out rather than written as null, and LoadIpgeoMeta reads the
    // missing key back as no entry.
    if (!e) return;
    o[key] = {{"published_at", e->published_at},
              {"sha256", e->sha256},
              {"filename", e->filename},
              {"installed_at", e->installed_at}};
  };
  put("v4", meta.v4);
  put("v6", meta.v6);
  return o;
}

Status ExtractIpgeoZipSingleXdb(const std::string& zip_path, const std::string& target, std::string_view entry_name) {
  int err = 0;
  // The archive is only read, so zip_discard releases it without trying to write anything back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &err), &zip_discard);
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Error{"打开 zip 失败: " + why};
  }
  if (zip_get_num_entries(archive.get(), 0) != 1) return Error{"zip 内须恰好一个文件"};
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), 0, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
    return Error{zip_strerror(archive.get())};
  }
  std::string name = st.name;
  for (char& ch : name) {
    // Backslashes count as separators too: "pack\ip2region_v4.xdb" has the last segment
    // "ip2region_v4.xdb".
    if (ch == '\\') ch = '/';
  }
  const std::size_t slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last != entry_name) return Error{GoSprintf("zip 内文件名须为 %s", std::string(entry_name))};
  // "a/../ip2region_v4.xdb" passes the name test above and is refused here. The output path comes
  // from `target` alone, never from the entry name.
  if (name.find("..") != std::string::npos) return Error{"非法路径"};
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kIpgeoMaxXdbBytes) return Error{"xdb 过大"};
  // Declared after the archive, so it is destroyed first: the entry is closed before the archive
  // it belongs to.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive.get(), 0, 0), &zip_fclose);
  if (!entry) return Error{zip_strerror(archive.get())};

  // The temporary file sits beside the target so that the final rename stays within one directory.
  const std::string tmp = target + ".tmp";
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{ErrnoText("open", tmp)};
  // Callers build the error, with its errno text, before this runs, so the close and unlink cannot
  // change the message.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  char buf[64 * 1024];
  uint64_t copied = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0) return fail(Error{zip_file_strerror(entry.get())});
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // The declared size may lie: an entry that grows past the cap is refused
    // rather than installed cut.
    if (copied > kIpgeoMaxXdbBytes) return fail(Error{"xdb 过大"});
    std::size_t done = 0;
    // If write takes 40,000 of 65,536 bytes, the next round offers the remaining 25,536.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Error{ErrnoText("write", tmp)});
      done += static_cast<std::size_t>(w);
    }
  }
  // The data is flushed before the rename, so that a crash does not leave the target name on a
  // file whose contents never reached the disk.
  if (::fsync(fd) != 0) return fail(Error{ErrnoText("sync", tmp)});
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Error{ErrnoText("close", tmp)};
  }
  // The rename replaces the old database in one step: a reader opening the path gets the old file
  // or the complete new one, and a descriptor already open keeps the old one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const Error e{ErrnoText("rename", tmp)};
    ::unlink(tmp.c_str());
    return e;
  }
  return Status::Ok();
}

}  // namespace quendal
