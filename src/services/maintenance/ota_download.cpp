/*
 * Fetches the update package announced by the hub into a part file, checks its SHA-256 and moves
 * it to its package name, while one status record tells how far it got. StartOTADownload claims
 * g_running, asks the hub, deals with a package already on disk and hands over to a detached
 * thread. There RunDownload repeats DownloadOnce until the part is complete, then calls
 * VerifyAndFinalize. Progress reaches the record through SetStatus, which numbers each change and
 * mirrors it to the file under g_root, so g_root must be set before a download's first change. A
 * cancel travels through the token, which the thread polls between steps.
 */
#include "services/maintenance/ota_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "config/config.h"
#include "config/file_util.h"
#include "config/product_code.h"
#include "infra/brand.h"
#include "infra/official_hub.h"
#include "platform/atomic_file.h"
#include "platform/http/cancel.h"
#include "platform/http/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/maintenance/ota_download_testing.h"
#include "services/maintenance/ota_files.h"

namespace quendal {
namespace {

constexpr std::size_t kBlockBytes = 32768;
constexpr int kRenameTries = 8;
// The pause before try i lasts i steps: 80, 160, up to 560 ms, so eight failed renames take about
// 2.2 seconds in pauses before the copy fallback starts.
constexpr std::chrono::milliseconds kRenamePauseStep{80};
constexpr int kMaxRedirects = 10;

std::mutex g_mu;
OTADownloadStatus g_status;
// Not the same as state "running": it is set before the hub is asked and stays set after a cancel
// until the thread has ended, so that two downloads can't write the same part file.
bool g_running = false;
std::optional<CancelToken> g_cancel;
bool g_restored = false;
std::string g_root;     // where the status file goes
uint64_t g_change = 0;  // numbers the changes, so the file gets the last one

// Kept apart from g_mu so that a slow disk holds up other status writers but not a caller that
// wants to read or change the record.
std::mutex g_file_mu;
uint64_t g_written = 0;

// Atomic because the test hook may set it while a download thread reads it for its next pause; it
// holds milliseconds, 2000 by default.
std::atomic<int64_t> g_pause_unit_ms{std::chrono::milliseconds(kOTARetryPauseUnit).count()};

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// An empty root gives a path relative to the working directory; joining it with a slash would turn
// "cache/x" into "/cache/x".
std::string PathIn(const std::string& root, std::string_view rel) {
  return root.empty() ? std::string(rel) : root + "/" + std::string(rel);
}

// Reads errno, so call it straight after the failed call, before a close or unlink can overwrite
// the value.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Two threads may arrive here in the opposite order of their changes. If change 8 gets the lock
// before change 7, g_written is 8 and the older bytes of 7 are dropped instead of replacing the
// newer ones.
void WriteStatusFile(const std::string& root, uint64_t change, const std::string& bytes) {
  std::lock_guard lock(g_file_mu);
  if (change <= g_written) return;  // a later change is already on disk
  g_written = change;
  // A failed write is ignored: the record in memory is what callers see, and the next change
  // writes the whole record again.
  if (MakeDirs(PathIn(root, "cache"), 0755)) (void)WriteFileAtomic(PathIn(root, kOTAStatusFile), bytes, 0644);
}

// Applies `change` under the lock (it may decline by returning false), stamps
// the record and rewrites its file after the lock is released.
template <class F>
void SetStatus(F&& change) {
  std::string bytes, root;
  uint64_t number = 0;
  {
    std::lock_guard lock(g_mu);
    if (g_status.state.empty()) g_status.state = "idle";
    if (!change(g_status)) return;
    g_status.updated_at = NowUnix();
    // The text, the root and the number are taken under the same lock as the change, so a higher
    // number means a newer record. Only the disk write waits until the lock is released.
    bytes = json::DumpOrdered(OTAStatusJSON(g_status));
    root = g_root;
    number = ++g_change;
  }
  WriteStatusFile(root, number, bytes);
}

// Gives 0 for a missing path, for one that is not a regular file and for an empty file; `exists`
// tells the last case from the others.
int64_t FileSize(const std::string& path, bool* exists = nullptr) {
  struct stat st{};
  const bool ok = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (exists) *exists = ok;
  return ok ? static_cast<int64_t>(st.st_size) : 0;
}

// Rounds down and stops at 100: 1 of 3 bytes gives 33, and 1050 of 1000 gives 100 rather than 105.
// An unknown total gives 0.
int Percent(int64_t received, int64_t total) {
  if (total < 1) return 0;
  return static_cast<int>(std::min<int64_t>(received * 100 / total, 100));
}

void Report(const CancelToken& cancel, const std::string& name, int64_t received, int64_t total, int64_t speed) {
  SetStatus([&](OTADownloadStatus& s) {
    // A report racing a cancel must not turn the paused record back.
    if (cancel.cancelled()) return false;
    s.state = "running";
    s.filename = name;
    s.received = received;
    s.total = total;
    s.percent = Percent(received, total);
    s.speed_bps = speed;
    return true;
  });
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped; a call
// interrupted by a signal is simply repeated.
Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{ErrnoText("write", path)};
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

// One transfer attempt from `offset` into the part file.
Status DownloadOnce(const CancelToken& cancel, const HubOTAPackage& pkg, const std::string& part_path,
                    int64_t offset, bool debug) {
  http::ClientRequest request;
  request.url = pkg.url;
  request.max_body_bytes = 0;  // streamed to disk; only a cancel ends a slow transfer
  request.connect_timeout = kOTAConnectTimeout;
  request.follow_redirects = true;
  request.max_redirects = kMaxRedirects;
  request.cancel = cancel;
  // The range has no end: with 1000 bytes on disk it asks for everything from byte 1000 on, which
  // is the first one missing.
  if (offset > 0) request.range = http::ByteRange{.first = static_cast<uint64_t>(offset), .last = std::nullopt};
  // A refusal ends the attempt before the request is sent and before the part file is touched.
  if (Status st = GuardOfficialDownload(request); !st) return st;
  if (debug) log::Debug("[ota] GET " + pkg.url);

  using Clock = std::chrono::steady_clock;
  // Stays -1 until on_head has opened the part file, which on_data relies on; after the transfer
  // it also tells whether there is a file to sync and close.
  int fd = -1;
  int http_status = 0;
  int64_t received = 0, total = 0, window_bytes = 0, speed = 0;
  Clock::time_point window_at, report_at;
  // Keeps a disk error seen inside a callback, so that it can be returned in its own words
  // whatever error the transfer ends with.
  std::optional<Error> file_error;
  http::BodySink sink;
  sink.on_head = [&](const http::ClientResponse& head) -> Status {
    http_status = head.status;
    if (offset > 0 && head.status == 200) {
      // The server ignored the range: start over from the first byte.
      ::unlink(part_path.c_str());
      // The lambda holds `offset` by reference, so from here on the open below creates an empty
      // file and the byte counts start at 0.
      offset = 0;
      SetStatus([&](OTADownloadStatus& s) {
        if (cancel.cancelled()) return false;
        s.no_range_notice = kOTANoRangeNotice;
        s.received = 0;
        return true;
      });
    }
    // The text "status" never reaches the record: http_status is already stored, and the check
    // after the transfer builds the message from it.
    if (head.status != 200 && head.status != 206) return Error{"status"};
    int64_t length = 0;
    const std::string text(text::TrimSpace(head.headers.Get("Content-Length")));
    if (!text.empty()) length = std::strtoll(text.c_str(), nullptr, 10);
    if (length > 0) {
      // A 206 answer gives the length of the rest only: offset 1000 and length 500 make a total of
      // 1500. For a full answer the size announced by the hub goes before the server's length.
      total = head.status == 206 ? offset + length : (pkg.size != 0 ? pkg.size : length);
    } else {
      // Without a usable length the announced size has to do; if that is 0 too, the total is
      // unknown and the percentage stays 0 during the transfer.
      total = pkg.size;
    }
    // A resumed file is opened without O_TRUNC, which would throw away the bytes already fetched,
    // and then positioned at the offset.
    fd = offset > 0 ? ::open(part_path.c_str(), O_WRONLY | O_CLOEXEC)
                    : ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0)) {
      file_error = Error{ErrnoText("open", part_path)};
      return *file_error;
    }
    received = offset;
    window_at = report_at = Clock::now();
    return Status::Ok();
  };
  sink.on_data = [&](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      // Larger chunks are written in pieces: 70000 bytes become two blocks of 32768 and one of
      // 4464.
      const std::string_view block = bytes.substr(0, kBlockBytes);
      bytes.remove_prefix(block.size());
      if (Status st = WriteAll(fd, block, part_path); !st) {
        file_error = st.error();
        return st;
      }
      received += static_cast<int64_t>(block.size());
      window_bytes += static_cast<int64_t>(block.size());
    }
    const Clock::time_point now = Clock::now();
    if (now - report_at >= kOTAReportEvery) {
      const double window = std::chrono::duration<double>(now - window_at).count();
      // Reports may come every half second, but the speed is measured over at least one second and
      // repeated in between. 3,000,000 bytes in 1.5 seconds give 2,000,000 per second; a report
      // before the first full window shows 0.
      if (window >= 1.0) {
        speed = static_cast<int64_t>(static_cast<double>(window_bytes) / window);
        window_bytes = 0;
        window_at = now;
      }
      report_at = now;
      Report(cancel, pkg.filename, received, total, speed);
    }
    return Status::Ok();
  };
  auto res = http::Stream(request, sink);
  if (fd >= 0) {
    // Only a completed transfer is synced, and only then does a sync or close failure count; after
    // a broken one the transfer's own error is the one worth returning.
    const bool synced = !res || ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (res && (!synced || !closed)) return Error{ErrnoText("close", part_path)};
  }
  // The order decides which error wins. A cancel comes first because it also makes the transfer
  // fail, then the disk error, then the HTTP status, and last the transfer's own error.
  if (cancel.cancelled()) return Error{std::string(http::kErrCanceled)};
  if (file_error) return *file_error;
  if (http_status != 0 && http_status != 200 && http_status != 206) {
    return Error{"下载失败 HTTP " + std::to_string(http_status)};
  }
  if (!res) return res.error();
  if (fd < 0) return Error{"下载失败 HTTP " + std::to_string(res->status)};
  Report(cancel, pkg.filename, received, total, 0);
  return Status::Ok();
}

// Tries to rename up to kRenameTries times, clearing the target each time, and falls back to
// copying the bytes if no rename succeeds. The source survives a failed copy, so the checked part
// is not lost.
Status ReplaceFile(const std::string& source, const std::string& target) {
  ::unlink(target.c_str());
  std::string rename_error;
  for (int i = 0; i < kRenameTries; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(kRenamePauseStep * i);
      ::unlink(target.c_str());
    }
    if (::rename(source.c_str(), target.c_str()) == 0) return Status::Ok();
    rename_error = ErrnoText("rename", source);
  }
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error{rename_error};
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // The text is built before `in` is closed, since close() may change errno.
    const std::string why = ErrnoText("open", target);
    ::close(in);
    return Error{rename_error + "; copy fallback open: " + why};
  }
  std::optional<Error> failure;
  char buf[kBlockBytes];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Error{ErrnoText("read", source)};
      break;
    }
    if (n == 0) break;
    if (Status st = WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)), target); !st) {
      failure = st.error();
      break;
    }
  }
  if (!failure && ::fsync(out) != 0) failure = Error{ErrnoText("sync", target)};
  // The output is closed even after an earlier failure, but the first error is kept, as it names
  // the cause.
  if (::close(out) != 0 && !failure) failure = Error{ErrnoText("close", target)};
  if (failure) {
    ::close(in);
    ::unlink(target.c_str());  // a cut copy must not pass for the package
    return *failure;
  }
  if (::close(in) != 0) return Error{ErrnoText("close", source)};
  // The package is complete at this point, so a part file that can't be removed is logged and
  // doesn't fail the download.
  if (::unlink(source.c_str()) != 0) log::Info("[ota] copy fallback left part file: " + ErrnoText("unlink", source));
  return Status::Ok();
}

// Checks the part against `expected` and moves it to the package name. A part
// that fails the check is deleted: resuming it could only fail again.
Status VerifyAndFinalize(const std::string& part_path, const std::string& final_path, const std::string& expected) {
  bool exists = false;
  (void)FileSize(part_path, &exists);
  if (!exists) return Error{"找不到未完成文件"};
  const OTAShaCheck check = VerifyOTAFileSHA256(part_path, expected);
  // An empty digest means the file could not be read or hashed, which says nothing about its
  // content; the part is therefore kept, unlike after a mismatch.
  if (check.digest.empty()) return Error{"找不到未完成文件"};
  if (!check.ok) {
    ::unlink(part_path.c_str());
    return Error{"SHA256 校验失败"};
  }
  if (Status st = ReplaceFile(part_path, final_path); !st) return Error{"落盘失败: " + st.error().message};
  return Status::Ok();
}

// Body of the background thread. It returns on a cancel without touching the record, because
// CancelOTADownload sets "paused" itself, and it leaves the part file for a later start to resume.
void RunDownload(const CancelToken& cancel, const std::string& root, const HubOTAPackage& pkg, bool debug) {
  const std::string part_path = PathIn(root, pkg.filename + ".part");
  const std::string final_path = PathIn(root, pkg.filename);
  bool part_exists = false;
  int64_t offset = FileSize(part_path, &part_exists);
  // The part already has the announced size, for instance because an earlier run ended between the
  // transfer and the rename, so no request is made and the hash check decides.
  if (pkg.size > 0 && offset >= pkg.size) {
    SetStatus([&](OTADownloadStatus& s) {
      s.state = "running";
      s.received = offset;
      s.total = pkg.size;
      s.percent = 100;
      s.speed_bps = 0;
      s.error.clear();
      s.no_range_notice.clear();
      return true;
    });
  } else {
    for (int failures = 0;;) {
      if (cancel.cancelled()) return;
      Status st = DownloadOnce(cancel, pkg, part_path, offset, debug);
      if (st) break;
      if (cancel.cancelled()) return;
      const int64_t size = FileSize(part_path, &part_exists);
      // A transfer can report an error after its last byte has arrived. If the part has reached
      // the announced size, it goes to the hash check instead of being fetched again.
      if (part_exists && pkg.size > 0 && size >= pkg.size) {
        if (debug) log::Debug("[ota] part complete after err (" + st.error().message + "), finalize");
        break;
      }
      if (++failures >= kOTAMaxAttempts) {
        SetStatus([&](OTADownloadStatus& s) {
          s.state = "error";
          s.error = st.error().message;
          return true;
        });
        return;
      }
      if (debug) log::Debug("[ota] download retry " + std::to_string(failures) + ": " + st.error().message);
      // With the default unit the pauses last 2, 4, 6 and 8 seconds; the fifth failure ends the
      // download. A cancel during a pause is noticed at the top of the loop, once the pause is
      // over.
      std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_unit_ms.load() * failures));
      // Bytes that arrived before the failure are kept, and the next attempt asks for what follows
      // them.
      if (part_exists) offset = size;
    }
  }
  if (cancel.cancelled()) return;
  if (Status st = VerifyAndFinalize(part_path, final_path, pkg.sha256); !st) {
    SetStatus([&](OTADownloadStatus& s) {
      s.state = "error";
      s.error = st.error().message;
      return true;
    });
    return;
  }
  const int64_t final_size = FileSize(final_path);
  SetStatus([&](OTADownloadStatus& s) {
    s.state = "done";
    s.filename = pkg.filename;
    s.percent = 100;
    // If neither the hub nor the server gave a size, the finished file supplies it, so a done
    // record shows equal received and total counts.
    if (s.total < 1) s.total = final_size;
    s.received = s.total;
    s.speed_bps = 0;
    s.error.clear();
    s.no_range_notice.clear();
    return true;
  });
}

// Looks for a non-empty file of that name first, then for a complete package of the same version
// in the scan. A folder that can't be scanned counts as having none.
std::string FindExistingCompleteZip(const std::string& root, const std::string& name_in) {
  const std::string name = FilepathBaseSafe(name_in);
  const std::string version = ParseOTAVersionFromName(name);
  if (!name.empty() && FileSize(PathIn(root, name)) > 0) return name;
  auto files = ScanOTAFiles(root);
  if (!files) return "";
  for (const OTAFileEntry& entry : *files) {
    if (entry.is_partial) continue;
    if (entry.filename == name || (!version.empty() && entry.version == version)) return entry.filename;
  }
  return "";
}

Status RemoveForOverwrite(const std::string& root, const std::string& name, const std::string& existing) {
  // A set, because `name` and `existing` are often the same: "P-1.2.3.zip" given twice leaves just
  // that name and its ".part" to remove.
  std::set<std::string> names;
  for (const std::string& n : {name, existing}) {
    if (n.empty()) continue;
    const std::string base = FilepathBaseSafe(n);
    names.insert(base);
    names.insert(base + ".part");
  }
  for (const std::string& n : names) {
    if (n.empty() || n == ".part") continue;
    auto path = OTASafeJoin(root, n);
    // A name that OTASafeJoin refuses is skipped, so nothing but package and part names is removed
    // here.
    if (!path) continue;
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error{ErrnoText("remove", *path)};
  }
  return Status::Ok();
}

}  // namespace

// OTAStatusSnapshot reads these same keys back from the status file, so a key renamed here must be
// renamed there too.
nlohmann::ordered_json OTAStatusJSON(const OTADownloadStatus& s) {
  nlohmann::ordered_json o;
  o["state"] = s.state.empty() ? "idle" : s.state;
  if (!s.filename.empty()) o["filename"] = s.filename;
  o["received"] = s.received;
  o["total"] = s.total;
  o["percent"] = s.percent;
  o["speed_bps"] = s.speed_bps;
  if (!s.error.empty()) o["error"] = s.error;
  o["updated_at"] = s.updated_at;
  if (!s.no_range_notice.empty()) o["no_range_notice"] = s.no_range_notice;
  return o;
}

// Asks the hub for the newest package and checks the answer field by field; the first check that
// fails supplies the text the caller gets.
Result<HubOTAPackage> FetchHubOTAPackage(bool debug) {
  const std::string url = OfficialHubAPIURL(
      "/api/v1/version", {{"product", OfficialProductCode()}, {"current", AppVersion()}, {"release", AppReleaseTime()}});
  if (debug) log::Debug("[ota] GET " + url);
  http::ClientRequest request;
  request.url = url;
  request.timeout = kOTAHubTimeout;
  request.max_body_bytes = kOTAHubAnswerMax;
  auto res = http::Send(request);
  // An oversized answer means the hub was reached, so it is reported as an invalid answer and not
  // as a failed connection.
  if (!res && res.error().message == http::kErrBodyTooLarge) return Error{"版本接口响应无效"};
  if (!res) return Error{"无法连接官方主站：" + res.error().message};
  if (res->status != 200) return Error{"版本接口返回 " + std::to_string(res->status)};
  // Parsing with exceptions off yields a discarded value for bad JSON, which is not an object and
  // so fails the next check.
  auto envelope = nlohmann::json::parse(res->body, nullptr, false);
  if (!envelope.is_object()) return Error{"版本接口响应无效"};
  const auto success = envelope.find("success");
  const auto data = envelope.find("data");
  if (success == envelope.end() || !success->is_boolean() || !success->get<bool>() || data == envelope.end() ||
      !data->is_object()) {
    return Error{"版本接口响应无效"};
  }
  HubOTAPackage pkg;
  pkg.url = std::string(text::TrimSpace(JSONStringField(*data, "package_url")));
  pkg.filename = std::string(text::TrimSpace(JSONStringField(*data, "package_filename")));
  pkg.sha256 = text::AsciiLower(text::TrimSpace(JSONStringField(*data, "package_sha256")));
  pkg.product = std::string(text::TrimSpace(JSONStringField(*data, "package_product")));
  pkg.size = JSONInt64Field(*data, "package_size");
  if (pkg.url.empty()) return Error{"当前型号暂无可用升级包"};
  if (!pkg.product.empty() && !text::EqualFoldAscii(pkg.product, OfficialProductCode())) {
    return Error{"升级包产品型号不匹配"};
  }
  // This also keeps out an empty hash, which VerifyOTAFileSHA256 would take as "nothing to
  // compare" and accept.
  if (pkg.sha256.size() != 64) return Error{"官方未提供有效的 SHA256"};
  if (pkg.filename.empty()) pkg.filename = DefaultOTAFilenameFromURL(pkg.url);
  if (!OTAAllowedBasename(pkg.filename)) return Error{"升级包文件名与本机型号不符"};
  if (!IsAllowedOTAPackageURL(pkg.url)) return Error{"升级包下载地址无效（须为公网 http/https，禁止内网地址）"};
  // OTAAllowedBasename judges the name as FilepathBaseSafe returns it, so the name is cut down the
  // same way before paths are built from it.
  pkg.filename = FilepathBaseSafe(pkg.filename);
  return pkg;
}

std::optional<OTAStartRefusal> StartOTADownload(const std::string& root, OTAStartOptions options) {
  {
    std::lock_guard lock(g_mu);
    if (g_running) return OTAStartRefusal{.message = "已有下载任务进行中"};
    // Claimed before the hub is asked, so a second start is refused during that request as well.
    // From here on a refusal must go through `refuse`, or later starts would stay blocked.
    g_running = true;
  }
  auto refuse = [](OTAStartRefusal refusal) {
    std::lock_guard lock(g_mu);
    g_running = false;
    return std::optional<OTAStartRefusal>(std::move(refusal));
  };
  ConfigPtr config = GetConfig();
  const bool debug = options.debug || (config && config->app.debug);
  auto pkg = FetchHubOTAPackage(debug);
  if (!pkg) return refuse({.message = pkg.error().message});
  const std::string name = pkg->filename;
  if (!OTAAllowedBasename(name + ".part") && !OTAAllowedBasename(name)) return refuse({.message = "文件名校验失败"});
  if (const std::string found = FindExistingCompleteZip(root, name); !found.empty()) {
    if (!options.overwrite) {
      const std::string version = ParseOTAVersionFromName(found);
      return refuse({.message = (version.empty() ? std::string("?") : version) + " 版本已存在",
                     .need_overwrite = true,
                     .filename = found,
                     .version = version});
    }
    if (Status st = RemoveForOverwrite(root, name, found); !st) {
      return refuse({.message = "无法删除旧升级包：" + st.error().message});
    }
  }
  // A fresh token for each download, so an earlier cancel can't stop this one. The copy in
  // g_cancel is the one CancelOTADownload uses, while the thread polls its own.
  CancelToken cancel;
  {
    std::lock_guard lock(g_mu);
    g_cancel = cancel;
    g_root = root;
  }
  // Written before the thread exists, so this reset can't overwrite progress or an end state set
  // by the thread.
  SetStatus([&](OTADownloadStatus& s) {
    s.state = "running";
    s.filename = name;
    s.received = 0;
    s.total = pkg->size;
    s.percent = 0;
    s.speed_bps = 0;
    s.error.clear();
    s.no_range_notice.clear();
    return true;
  });
  auto finish = [] {
    std::lock_guard lock(g_mu);
    g_running = false;
    g_cancel.reset();
  };
  try {
    // Everything is captured by value because this function returns while the thread is still
    // running. finish() comes last, so the end state is in the record before a new start is let
    // in.
    std::thread([cancel, root, package = std::move(*pkg), debug, finish] {
      RunDownload(cancel, root, package, debug);
      finish();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was started, yet the caller gets no refusal: the failure shows up as state "error"
    // in the record.
    SetStatus([&](OTADownloadStatus& s) {
      s.state = "error";
      s.error = e.what();
      return true;
    });
    finish();
  }
  return std::nullopt;
}

void CancelOTADownload() {
  std::optional<CancelToken> cancel;
  {
    std::lock_guard lock(g_mu);
    cancel = g_cancel;
  }
  // The token goes first. Report checks it under g_mu, so a report after this declines, and one
  // that got in earlier is overwritten by "paused" below. The other way round, a late report could
  // turn the record back to "running".
  if (cancel) cancel->Cancel();
  SetStatus([](OTADownloadStatus& s) {
    if (s.state != "running") return true;
    s.state = "paused";
    s.error = kOTACancelledText;
    return true;
  });
}

void DismissOTADownloadStatus() {
  {
    std::lock_guard lock(g_mu);
    if (g_running || g_status.state == "running") return;
  }
  SetStatus([](OTADownloadStatus& s) {
    s = OTADownloadStatus{.state = "idle"};
    return true;
  });
}

OTADownloadStatus OTAStatusSnapshot(const std::string& root) {
  std::unique_lock lock(g_mu);
  if (!g_restored) {
    // Set before the lock is released for reading, so a second caller in the meantime doesn't
    // restore too; it gets the record as it stands.
    g_restored = true;
    if (!g_running) {
      lock.unlock();
      // Read outside the lock; a download started meanwhile keeps its record.
      auto text = ReadFileIfPresent(PathIn(root, kOTAStatusFile));
      auto parsed = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
      lock.lock();
      if (!g_running && parsed.is_object()) {
        OTADownloadStatus s;
        s.state = JSONStringField(parsed, "state");
        s.filename = JSONStringField(parsed, "filename");
        s.received = JSONInt64Field(parsed, "received");
        s.total = JSONInt64Field(parsed, "total");
        s.percent = static_cast<int>(std::clamp<int64_t>(JSONInt64Field(parsed, "percent"), 0, 100));
        s.speed_bps = JSONInt64Field(parsed, "speed_bps");
        s.error = JSONStringField(parsed, "error");
        s.updated_at = JSONInt64Field(parsed, "updated_at");
        s.no_range_notice = JSONStringField(parsed, "no_range_notice");
        // A download doesn't outlive its process, so a stored "running" can only be a leftover
        // from an earlier one.
        if (s.state == "running") {
          s.state = "paused";
          s.error = kOTARestartedText;
          s.updated_at = NowUnix();
        }
        g_status = std::move(s);
        // Later changes, such as a dismissal, are then written to the file this record came from.
        g_root = root;
      }
    }
  }
  OTADownloadStatus copy = g_status;
  if (copy.state.empty()) copy.state = "idle";
  return copy;
}

void ResetOTADownloadForTesting() {
  // g_change and g_written are left alone: if the count restarted at 0 while g_written stayed
  // high, WriteStatusFile would drop the new writes as outdated.
  std::lock_guard lock(g_mu);
  g_status = OTADownloadStatus{};
  g_running = false;
  g_cancel.reset();
  g_restored = false;
  g_root.clear();
}

void SetOTARetryPauseForTesting(std::chrono::milliseconds unit) { g_pause_unit_ms = unit.count(); }

bool OTADownloadRunningForTesting() {
  std::lock_guard lock(g_mu);
  return g_running;
}

}  // namespace quendal
