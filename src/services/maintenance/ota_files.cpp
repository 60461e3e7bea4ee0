/*
 * Decides which file names count as update packages of this product, and lists, compares, hashes
 * and deletes such files. The two patterns from NamePatterns are the common rule:
 * OTAAllowedBasename and the folder scan both match against them, and OTASafeJoin builds a path
 * only for a name that passes. ScanOTAFiles reads the version out of each name and sorts with
 * OTASemVerCompare, newest first. Apart from the patterns, which are built on first use, no state
 * is kept between calls.
 */
#include "services/maintenance/ota_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "config/product_code.h"
#include "config/project_root.h"
#include "infra/official_hub.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

struct Patterns {
  std::unique_ptr<RE2> complete;
  std::unique_ptr<RE2> partial;
};

// Built once per process, so a product code that changes later is not picked up. The code is
// quoted so that a character such as "." in it matches only itself.
const Patterns& NamePatterns() {
  static const Patterns patterns = [] {
    const std::string product = RE2::QuoteMeta(OfficialProductCode());
    Patterns p;
    p.complete = std::make_unique<RE2>("^" + product + R"(-[0-9]+\.[0-9]+\.[0-9]+\.zip$)");
    p.partial = std::make_unique<RE2>("^" + product + R"(-[0-9]+\.[0-9]+\.[0-9]+\.zip\.part$)");
    return p;
  }();
  return patterns;
}

bool MatchesComplete(const std::string& base) { return RE2::FullMatch(base, *NamePatterns().complete); }
bool MatchesPartial(const std::string& base) { return RE2::FullMatch(base, *NamePatterns().partial); }

}  // namespace

// ScanOTAFiles doesn't fill in verify_state or expected_sha; a caller that wants them shown must
// set them before calling this.
nlohmann::ordered_json OTAFileEntryJSON(const OTAFileEntry& e) {
  nlohmann::ordered_json o;
  o["filename"] = e.filename;
  o["version"] = e.version;
  o["size_bytes"] = e.size_bytes;
  o["modified_at"] = e.modified_at;
  o["is_partial"] = e.is_partial;
  o["verify_state"] = e.verify_state;
  if (!e.expected_sha.empty()) o["expected_sha"] = e.expected_sha;
  return o;
}

bool OTAAllowedBasename(std::string_view name) {
  const std::string base = FilepathBaseSafe(name);
  if (base.empty() || base.find("..") != std::string::npos) return false;
  return MatchesComplete(base) || MatchesPartial(base);
}

bool OTAIsPartialName(std::string_view name) { return MatchesPartial(FilepathBaseSafe(name)); }

Result<std::string> OTASafeJoin(const std::string& root, std::string_view name) {
  const std::string base = FilepathBaseSafe(name);
  // The error text is left empty, so callers have to supply their own or, like DeleteOTAFile,
  // report the refusal in another way.
  if (!OTAAllowedBasename(base)) return Error{""};
  const std::string clean_root = CleanFilePath(root);
  const std::string joined = CleanFilePath(clean_root + "/" + base);
  // A second check that doesn't depend on the patterns: the cleaned path must lie directly in the
  // root, neither above it nor in a subfolder.
  if (DirOfPath(joined) != clean_root) return Error{""};
  return joined;
}

// With product code "AB", both "AB-1.2.3.zip" and "AB-1.2.3.zip.part" give "1.2.3"; another prefix
// gives "". What follows the prefix is not checked to be a version.
std::string ParseOTAVersionFromName(std::string_view name) {
  std::string base = FilepathBaseSafe(name);
  if (base.size() >= 5 && base.ends_with(".part")) base.resize(base.size() - 5);
  if (base.ends_with(".zip")) base.resize(base.size() - 4);
  const std::string prefix = OfficialProductCode() + "-";
  if (!base.starts_with(prefix)) return "";
  return base.substr(prefix.size());
}

// Turns "v1.10.3-rc1" into {1, 10, 3}: one leading v is dropped, and so is everything from the
// first "-" or "+". A piece counts up to its first non-digit, so "3b" is 3 and "x" is 0. The
// result has at least one element.
std::vector<int64_t> OTASemVerParts(std::string_view version) {
  std::string_view v = text::TrimSpace(version);
  if (v.starts_with("v")) v.remove_prefix(1);
  if (v.starts_with("V")) v.remove_prefix(1);
  if (v.empty()) return {0};
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<int64_t> out;
  for (;;) {
    const std::size_t dot = v.find('.');
    const std::string_view piece = text::TrimSpace(v.substr(0, dot));
    int64_t n = 0;
    bool overflow = false;
    for (char ch : piece) {
      if (ch < '0' || ch > '9') break;
      // Tested before multiplying, because signed overflow is undefined; a number that doesn't fit
      // in 64 bits counts as 0.
      if (n > (INT64_MAX - (ch - '0')) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + (ch - '0');
    }
    out.push_back(overflow ? 0 : n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Compares numbers and not text, so 1.10.0 is above 1.9.0. Missing parts count as 0, which makes
// 1.2 equal to 1.2.0.
int OTASemVerCompare(std::string_view a, std::string_view b) {
  const std::vector<int64_t> pa = OTASemVerParts(a), pb = OTASemVerParts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<std::vector<OTAFileEntry>> ScanOTAFiles(const std::string& root) {
  struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(opendir(root.empty() ? "." : root.c_str()));
  if (!dir) return Error{"open " + root + ": " + std::strerror(errno)};
  std::vector<std::string> names;
  while (dirent* d = readdir(dir.get())) {
    const std::string name = d->d_name;
    if (MatchesComplete(name) || MatchesPartial(name)) names.push_back(name);
  }
  // readdir gives no fixed order. Sorting by name first, with a stable sort later, makes entries
  // that tie on every other criterion come out the same way each time.
  std::sort(names.begin(), names.end());
  std::vector<OTAFileEntry> out;
  for (const std::string& name : names) {
    struct stat st{};
    const std::string path = (root.empty() ? std::string(".") : root) + "/" + name;
    // A file may vanish between the listing and this call; it is then left out rather than failing
    // the scan.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    OTAFileEntry e;
    e.filename = name;
    e.version = ParseOTAVersionFromName(name);
    e.size_bytes = static_cast<int64_t>(st.st_size);
    e.modified_at = static_cast<int64_t>(st.st_mtime);
    e.is_partial = MatchesPartial(name);
    out.push_back(std::move(e));
  }
  // Highest version first, then a complete package before a partial one, then the most recently
  // modified.
  std::stable_sort(out.begin(), out.end(), [](const OTAFileEntry& a, const OTAFileEntry& b) {
    if (int c = OTASemVerCompare(a.version, b.version); c != 0) return c > 0;
    if (a.is_partial != b.is_partial) return !a.is_partial;
    return a.modified_at > b.modified_at;
  });
  return out;
}

// Reads the file in blocks, so its size doesn't matter for memory. An empty digest in the result
// means the file could not be opened or read, as opposed to a mismatch, where the digest is filled
// in.
OTAShaCheck VerifyOTAFileSHA256(const std::string& path, std::string_view expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return {};
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0xAF becomes "af".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  const std::string want(text::TrimSpace(expected));
  // Without an expected hash the check passes and merely reports the digest; a caller that needs a
  // real comparison must make sure it has one.
  return {.ok = want.empty() || text::EqualFoldAscii(hex, want), .digest = hex};
}

OTADeletion DeleteOTAFile(const std::string& root, std::string_view name, std::chrono::milliseconds pause_step) {
  auto path = OTASafeJoin(root, name);
  if (!path) return {.name_refused = true};
  OTADeletion out;
  for (int tries = 0; tries < kOTADeleteTries; ++tries) {
    // The wait grows with each try: a step of 100 ms gives 100, then 200, and so on. There is none
    // before the first try, and the error returned is that of the last.
    if (tries > 0) std::this_thread::sleep_for(pause_step * tries);
    if (::unlink(path->c_str()) == 0) return {};
    out.error = "remove " + *path + ": " + std::strerror(errno);
  }
  return out;
}

}  // namespace quendal
