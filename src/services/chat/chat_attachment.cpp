/*
 * Carries an upload from raw bytes to a file on disk plus a JSON record, and later turns that
 * record or its address back into a link, a file-system path or response headers. SaveUploadedFile
 * runs the storing side: it cleans the name, picks the kind by extension, copies under a byte
 * limit and fills an AttachmentMeta. The functions that read or write message content share
 * NormalizeUploadURL, so records from clients and records for storage agree on the "/uploads/..."
 * form. SafeUploadFSPath does the separate check for keys that are about to reach the file system.
 * The hooks built at the end lend parsing, encoding and absolutising to the chat core.
 */
#include "services/chat/chat_attachment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/file_util.h"
#include "config/project_root.h"
#include "config/url_parts.h"
#include "platform/text/ascii_text.h"
#include "platform/http/form.h"
#include "platform/http/http_types.h"
#include "platform/json.h"
#include "platform/random_hex.h"
#include "platform/template/escape.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

constexpr std::string_view kUploadsPrefix = "/uploads/";
constexpr std::size_t kCopyChunkBytes = 64 * 1024;

// Takes the errno value as an argument, so it is fixed before the string building here can change
// errno.
Error SysError(std::string_view step, const std::string& path, int err) {
  return Error{std::string(step) + " " + path + ": " + std::generic_category().message(err)};
}

// The extension of the last element of `name`: from its last "." on, or "".
std::string_view FileExtension(std::string_view name) {
  // Looking for "." and "/" together keeps a dot in a directory name from counting: "v1.2/readme"
  // stops at the slash and gives "", while "a.tar.gz" gives ".gz".
  const std::size_t at = name.find_last_of("./");
  if (at == std::string_view::npos || name[at] != '.') return {};
  return name.substr(at);
}

// Compares exactly, so callers lower-case the extension first. The result points into the table
// itself and is null when nothing matches, which includes an empty extension.
template <std::size_t N>
const UploadType* FindUploadType(const std::array<UploadType, N>& table, std::string_view lower_ext) {
  for (const UploadType& t : table) {
    if (t.ext == lower_ext) return &t;
  }
  return nullptr;
}

// Reports nothing itself; the caller asks the reader once, after all five fields, whether any of
// them failed.
void ReadMetaFields(json::ObjectReader& r, AttachmentMeta& m) {
  r.Field("url", m.url);
  r.Field("name", m.name);
  r.Field("size", m.size);
  r.Field("mime", m.mime);
  r.Field("storage_key", m.storage_key);
}

// The compact JSON of a record exactly as its fields stand.
std::string WriteMetaJson(const AttachmentMeta& m) { return json::DumpOrdered(AttachmentMetaJSON(m)); }

// Bytes that may stand unescaped in an escaped URL path.
bool IsEncodedPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    // "%" counts as allowed, so a path that already holds "%20" is left as it is.
    case '-': case '_': case '.': case '~': case '/': case '%':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '@': case '[': case ']':
      return true;
    default:
      return false;
  }
}

// The escaped form of a parsed URL's raw path: the raw path when it is
// already properly escaped, else its decoded form escaped again.
std::string EscapedPath(const std::string& raw_path) {
  for (char c : raw_path) {
    if (!IsEncodedPathByte(static_cast<unsigned char>(c))) {
      // Reached by a path such as "/uploads/a b%20c.png", where the raw blank is not allowed.
      // Decoding first keeps the existing "%20" from being escaped a second time; a path that
      // cannot be decoded is returned untouched.
      std::optional<std::string> decoded = http::PathUnescape(raw_path);
      return decoded ? http::PathEscape(*decoded) : raw_path;
    }
  }
  return raw_path;
}

// An upload path without query and fragment, unless it is the bare prefix.
std::optional<std::string> CutUploadPath(std::string_view value) {
  // Cutting comes before the comparison, so "/uploads/?v=2" is recognised as the bare prefix,
  // while "/uploads/a.png?v=2" becomes "/uploads/a.png".
  value = value.substr(0, value.find_first_of("?#"));
  if (value == kUploadsPrefix) return std::nullopt;
  return std::string(value);
}

// 16 random bytes as 32 lower-case hex digits, then `ext`.
Result<std::string> RandomStorageName(std::string_view ext) {
  Result<std::string> name = RandomHex(16);
  if (!name.ok()) return name;
  name->append(ext);
  return name;
}

// "YYYY/MM" of the local time at `now` (Unix seconds).
std::string LocalYearMonth(int64_t now) {
  const auto at = static_cast<std::time_t>(now);
  std::tm local{};
  ::localtime_r(&at, &local);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 print as "2024/05".
  std::snprintf(buf, sizeof buf, "%04d/%02d", local.tm_year + 1900, local.tm_mon + 1);
  return buf;
}

// A file being stored: created exclusively, removed again when it is
// dropped before Keep().
class NewUploadFile {
 public:
  explicit NewUploadFile(std::string path) : path_(std::move(path)) {}
  // Unlinks only a file this object created. When open fails because the name already exists,
  // created_ stays false and the other upload's file is left alone.
  ~NewUploadFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and unlink the same path a second time.
  NewUploadFile(const NewUploadFile&) = delete;
  NewUploadFile& operator=(const NewUploadFile&) = delete;

  Status Create() {
    // O_EXCL makes an existing name an error instead of overwriting that file; O_CLOEXEC keeps the
    // descriptor out of programs the process executes.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) return SysError("open", path_, errno);
    created_ = true;
    return Status::Ok();
  }

  // write may accept fewer bytes than asked, so the loop moves on by what was taken until nothing
  // is left. An interrupted call wrote nothing and is simply repeated.
  Status WriteAll(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return SysError("write", path_, errno);
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return Status::Ok();
  }

  // Closes the descriptor; a failure to close is a failure to store.
  Status Close() {
    // fd_ is cleared before closing so the destructor cannot close the number again, which another
    // thread may have been given by then. EINTR is not retried for the same reason and does not
    // count as a failure.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return SysError("close", path_, errno);
    return Status::Ok();
  }

  // Call only after Close has succeeded; from then on the destructor leaves the file in place.
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace

std::string UploadsRoot() {
  const std::string root = ProjectRoot();
  if (root.empty()) return "data/uploads";
  return CleanFilePath(root + "/data/uploads");
}

// The order matters: the directory part goes first, then NUL bytes, and only then is the result
// compared with "." and "..", so a name of dot, NUL, dot is caught as "..". A name ending in "/"
// has nothing left and becomes "file".
std::string SanitizeUploadFileName(std::string_view name) {
  std::string_view trimmed = text::TrimSpace(name);
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos) trimmed.remove_prefix(slash + 1);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\0') out.push_back(c);
  }
  if (out.empty() || out == "." || out == "..") return "file";
  std::string valid;
  // The cut counts characters, so it does not split a multi-byte one; invalid bytes are replaced
  // afterwards.
  tmpl::escape::ValidUtf8(text::RunePrefix(out, kMaxUploadFileNameChars), valid);
  return valid;
}

// "Photo.JPG" gives the extension ".jpg" and the kind "image". The lower-cased extension is
// returned as well, because it becomes the end of the stored file name.
Result<UploadKind> DetectUploadKind(std::string_view name, std::string_view /*declared_type*/) {
  const std::string ext = text::AsciiLower(FileExtension(name));
  if (const UploadType* t = FindUploadType(kUploadImageTypes, ext)) {
    return UploadKind{std::string(kMsgTypeImage), ext, std::string(t->content_type)};
  }
  if (const UploadType* t = FindUploadType(kUploadFileTypes, ext)) {
    return UploadKind{std::string(kMsgTypeFile), ext, std::string(t->content_type)};
  }
  return Error{std::string(kErrAttachmentTypeNotAllowed)};
}

Result<AttachmentMeta> SaveUploadedFile(ByteReader& reader, int64_t size, std::string_view file_name,
                                        std::string_view declared_type, int64_t now) {
  // The kind is judged on the cleaned name, the same one that goes into the record.
  const std::string name = SanitizeUploadFileName(file_name);
  Result<UploadKind> kind = DetectUploadKind(name, declared_type);
  if (!kind) return Error{std::string(kErrAttachmentTypeNotAllowed)};
  const int64_t limit = kind->kind == kMsgTypeImage ? kMaxUploadImageBytes : kMaxUploadFileBytes;
  // Refuses on the reported size before anything touches the disk; the copy loop below enforces
  // the limit on the bytes that really arrive.
  if (size > limit) return Error{std::string(kErrAttachmentTooLarge)};

  Result<std::string> stored_name = RandomStorageName(kind->ext);
  if (!stored_name) return stored_name.error();
  const std::string root = UploadsRoot();
  const std::string year_month = LocalYearMonth(now);
  if (Status st = MakeDirs(root + "/" + year_month, 0755); !st) return st.error();

  // The key is relative to the root and serves three times: for the path on disk, for the URL and
  // in the record.
  const std::string storage_key = year_month + "/" + *stored_name;
  // From here on, each early return runs the destructor, which removes the partial file.
  NewUploadFile file(root + "/" + storage_key);
  if (Status st = file.Create(); !st) return st.error();

  // Copy through a limit of limit + 1 bytes: one byte past the limit is
  // enough to know the upload is too large.
  std::vector<char> buffer(kCopyChunkBytes);
  int64_t copied = 0;
  // For an image the limit is 5,242,880 bytes, which 80 full reads of 65,536 reach exactly. Room
  // is then 1, so the next read asks for a single byte: none means the file is accepted, one makes
  // copied 5,242,881 and ends the loop as too large.
  while (copied <= limit) {
    const auto room = static_cast<std::size_t>(limit + 1 - copied);
    Result<std::size_t> n = reader.Read(buffer.data(), room < buffer.size() ? room : buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (Status st = file.WriteAll(buffer.data(), *n); !st) return st.error();
    copied += static_cast<int64_t>(*n);
  }
  if (copied > limit) return Error{std::string(kErrAttachmentTooLarge)};
  // A write error may surface only at close, so Keep comes after it and a failed close still
  // removes the file.
  if (Status st = file.Close(); !st) return st.error();
  file.Keep();

  // The declared type takes precedence over the table's; the table's type steps in when none was
  // declared or MediaType gives an empty result.
  std::string mime = http::MediaType(declared_type.empty() ? std::string_view(kind->table_type) : declared_type);
  if (mime.empty()) mime = kind->table_type;

  AttachmentMeta meta;
  meta.url = std::string(kUploadsPrefix) + storage_key;
  meta.name = name;
  // Records the bytes counted while copying, not the size the caller reported.
  meta.size = copied;
  meta.mime = std::move(mime);
  meta.storage_key = storage_key;
  return meta;
}

// ordered_json keeps insertion order, where plain nlohmann::json would sort the keys, so the order
// of these assignments is the order in the output.
nlohmann::ordered_json AttachmentMetaJSON(const AttachmentMeta& m) {
  nlohmann::ordered_json j;
  j["url"] = m.url;
  j["name"] = m.name;
  j["size"] = m.size;
  j["mime"] = m.mime;
  if (!m.storage_key.empty()) j["storage_key"] = m.storage_key;
  return j;
}

// Changes a copy, leaving the caller's record as it was. A URL that is no upload address is
// written as it stands rather than refused.
std::string EncodeAttachmentContent(const AttachmentMeta& meta) {
  if (std::optional<std::string> path = NormalizeUploadURL(meta.url)) {
    AttachmentMeta normalised = meta;
    normalised.url = std::move(*path);
    return WriteMetaJson(normalised);
  }
  return WriteMetaJson(meta);
}

Result<AttachmentMeta> ParseAttachmentContent(std::string_view content) {
  const Error invalid{std::string(kErrInvalidAttachment)};
  json::ObjectReader reader;
  if (!json::ParseObject(text::TrimSpace(content), std::numeric_limits<std::size_t>::max(), reader).ok()) {
    return invalid;
  }
  AttachmentMeta meta;
  ReadMetaFields(reader, meta);
  if (!reader.ok()) return invalid;
  // A missing "url" leaves the field empty, which NormalizeUploadURL rejects, so such a record is
  // invalid too.
  std::optional<std::string> path = NormalizeUploadURL(meta.url);
  if (!path) return invalid;
  meta.url = std::move(*path);
  if (meta.name.empty()) meta.name = "file";
  return meta;
}

// Either sign is enough: "photo.PNG" is an image whatever its type says, and a name without an
// extension is one when its type is "image/png".
std::string AttachmentMsgType(const AttachmentMeta& meta) {
  if (FindUploadType(kUploadImageTypes, text::AsciiLower(FileExtension(meta.name))) != nullptr) {
    return std::string(kMsgTypeImage);
  }
  if (text::AsciiLower(meta.mime).starts_with("image/")) return std::string(kMsgTypeImage);
  return std::string(kMsgTypeFile);
}

std::optional<std::string> NormalizeUploadURL(std::string_view url) {
  const std::string_view value = text::TrimSpace(url);
  if (value.empty() || value.find("..") != std::string_view::npos) return std::nullopt;
  if (value.starts_with(kUploadsPrefix)) return CutUploadPath(value);
  // Dropping the first character of the prefix leaves "uploads/"; the slash is put back so both
  // relative forms end up identical.
  if (value.starts_with(kUploadsPrefix.substr(1))) return CutUploadPath("/" + std::string(value));

  std::optional<UrlParts> parsed = ParseUrl(value);
  if (!parsed) return std::nullopt;
  std::string path = EscapedPath(parsed->raw_path);
  // ".." is looked for again because EscapedPath may have decoded the path, and "%2e%2e" turns
  // into ".." only then.
  if (!path.starts_with(kUploadsPrefix) || path == kUploadsPrefix || path.find("..") != std::string::npos) {
    return std::nullopt;
  }
  return path;
}

std::string PublicUploadURL(std::string_view url) {
  std::optional<std::string> path = NormalizeUploadURL(url);
  if (!path) return std::string(text::TrimSpace(url));
  return http::TrimBaseURL(SiteURL()) + *path;
}

std::string AbsolutizeAttachmentContent(std::string_view content) {
  Result<AttachmentMeta> meta = ParseAttachmentContent(content);
  if (!meta) return std::string(content);
  meta->url = PublicUploadURL(meta->url);
  // Uses WriteMetaJson because EncodeAttachmentContent would normalise the absolute address
  // straight back to a path.
  return WriteMetaJson(*meta);
}

Result<std::string> SafeUploadFSPath(std::string_view path) {
  const Error invalid{std::string(kErrInvalidAttachment)};
  std::string_view rest = text::TrimSpace(path);
  // "/uploads/2024/05/x.png", the same without its first slash, and "2024/05/x.png" are all
  // reduced to the last form.
  if (rest.starts_with(kUploadsPrefix)) rest.remove_prefix(kUploadsPrefix.size());
  if (rest.starts_with(kUploadsPrefix.substr(1))) rest.remove_prefix(kUploadsPrefix.size() - 1);
  // A NUL byte can name no file; refuse it rather than let the system cut
  // the name short.
  if (rest.empty() || rest.find("..") != std::string_view::npos || rest.find('\0') != std::string_view::npos) {
    return invalid;
  }

  const std::string root = UploadsRoot();
  Result<std::string> abs_root = AbsolutePath(root);
  if (!abs_root) return abs_root.error();
  Result<std::string> abs_path = AbsolutePath(root + "/" + CleanFilePath(rest));
  if (!abs_path) return abs_path.error();
  // The "/" after the root matters: without it a sibling such as "/srv/data/uploads-old" would
  // pass as lying under "/srv/data/uploads".
  if (*abs_path != *abs_root && !abs_path->starts_with(*abs_root + "/")) return invalid;
  return abs_path;
}

std::string ContentTypeForUpload(std::string_view path) {
  const std::string ext = text::AsciiLower(FileExtension(path));
  const UploadType* t = FindUploadType(kUploadImageTypes, ext);
  if (t == nullptr) t = FindUploadType(kUploadFileTypes, ext);
  return t != nullptr ? std::string(t->content_type) : std::string("application/octet-stream");
}

// The type comes from the extension and the bytes are not examined, so "nosniff" tells browsers
// not to guess another. "private" keeps the response out of shared caches, and 86400 seconds let
// the browser reuse it for one day.
void SetUploadCacheHeaders(http::Response& res, std::string_view path) {
  res.headers.Set("Content-Type", ContentTypeForUpload(path));
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Cache-Control", "private, max-age=86400");
}

AttachmentContentHooks MakeAttachmentContentHooks() {
  AttachmentContentHooks hooks;
  // The record is written anew from its five known fields, so extra keys a client sent are
  // dropped, and the message kind comes from the record rather than from the client's claim.
  hooks.parse_for_store = [](const std::string& content) -> Result<StoredAttachment> {
    Result<AttachmentMeta> meta = ParseAttachmentContent(content);
    if (!meta) return meta.error();
    return StoredAttachment{EncodeAttachmentContent(*meta), AttachmentMsgType(*meta)};
  };
  hooks.absolutize = [](const std::string& content) { return AbsolutizeAttachmentContent(content); };
  return hooks;
}

}  // namespace quendal
