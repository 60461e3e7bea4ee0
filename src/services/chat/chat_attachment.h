// Attachments of chat messages: which files are accepted and how large they
// may be, storing an uploaded file under data/uploads, the JSON record that
// an "image" or "file" message carries as its content, and the addresses and
// file-system paths of stored uploads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/byte_reader.h"
#include "platform/result.h"
#include "services/chat/chat_hooks.h"
#include "services/chat/chat_types.h"

namespace quendal::http {
class Response;
}  // namespace quendal::http

namespace quendal {

// The errors of the attachment services; callers compare an Error's message
// with them (IsAttachmentError).
inline constexpr std::string_view kErrAttachmentTooLarge = "attachment too large";
inline constexpr std::string_view kErrAttachmentTypeNotAllowed = "attachment type not allowed";
inline constexpr std::string_view kErrInvalidAttachment = kErrInvalidAttachmentContent;

// True when `error` is the attachment error `sentinel`.
inline bool IsAttachmentError(const Error& error, std::string_view sentinel) { return error.message == sentinel; }

// Size limits of the two kinds, in bytes; a file of exactly the limit is accepted.
inline constexpr int64_t kMaxUploadImageBytes = 5'242'880;
inline constexpr int64_t kMaxUploadFileBytes = 10'485'760;
// Longest sanitised file name, in characters (code points).
inline constexpr std::size_t kMaxUploadFileNameChars = 180;

// One accepted extension (lower case, dot included) and its content type.
struct UploadType {
  std::string_view ext;
  std::string_view content_type;
};

// Kind "image". Consulted before kUploadFileTypes wherever both are used.
inline constexpr std::array<UploadType, 5> kUploadImageTypes{{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
}};

// Kind "file".
inline constexpr std::array<UploadType, 9> kUploadFileTypes{{
    {".pdf", "application/pdf"},
    {".txt", "text/plain"},
    {".zip", "application/zip"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".csv", "text/csv"},
    {".md", "text/markdown"},
}};

// The record of one stored file; also the JSON content of image and file
// messages: {"url","name","size","mime","storage_key"} in that order.
struct AttachmentMeta {
  std::string url;         // "/uploads/" + StorageKey as stored; absolute when sent to clients
  std::string name;        // the client's file name, sanitised
  int64_t size = 0;        // bytes stored
  std::string mime;        // the recorded content type
  std::string storage_key;  // "YYYY/MM/<32 hex><ext>"; left out of the JSON when empty

  bool operator==(const AttachmentMeta&) const = default;
};

// What an extension makes of an upload.
struct UploadKind {
  std::string kind;        // "image" or "file"
  std::string ext;         // lower case, dot included
  std::string table_type;  // the content type of the table
};

// The attachment root: ProjectRoot()/data/uploads, or the relative
// "data/uploads" while the project root is not set.
std::string UploadsRoot();

// The stored form of a client's file name: trimmed, the part after the last
// "/", NUL bytes removed, "", "." and ".." as "file", cut to
// kMaxUploadFileNameChars characters. Bytes that are not UTF-8 come out as
// U+FFFD, so the name is the same in the message content, the attachment
// row and the preview text.
std::string SanitizeUploadFileName(std::string_view name);

// The kind of a file by the extension of `name` alone (letter case ignored);
// kErrAttachmentTypeNotAllowed for any other extension or none.
// `declared_type` is accepted and ignored.
Result<UploadKind> DetectUploadKind(std::string_view name, std::string_view declared_type);

// Stores one upload under UploadsRoot()/YYYY/MM (the local date of `now`,
// Unix seconds) with a random name, copying from `reader` in pieces. `size`
// is the size the caller reports; more than the kind's limit, reported or
// actually read, gives kErrAttachmentTooLarge. `declared_type` (the part's
// Content-Type, may be empty) becomes the recorded type when it is a valid
// media type. On every failure after the file was created, the file is
// removed again.
Result<AttachmentMeta> SaveUploadedFile(ByteReader& reader, int64_t size, std::string_view file_name,
                                        std::string_view declared_type, int64_t now);

// The record as a JSON object, its fields as they stand, keys in order.
nlohmann::ordered_json AttachmentMetaJSON(const AttachmentMeta& meta);

// The message content JSON of a record (compact, no newline, "/" as is),
// with the URL normalised first when NormalizeUploadURL accepts it.
std::string EncodeAttachmentContent(const AttachmentMeta& meta);

// The record of a message content: a JSON object whose "url" is an upload
// address (replaced by its normalised path); an empty name reads "file".
// kErrInvalidAttachment for anything else.
Result<AttachmentMeta> ParseAttachmentContent(std::string_view content);

// "image" when Name's extension is an image extension or Mime begins with
// "image/" (letter case ignored), otherwise "file".
std::string AttachmentMsgType(const AttachmentMeta& meta);

// The upload path ("/uploads/...", without query or fragment) of any form
// of an upload address: the path itself, "uploads/...", or an absolute
// address on any host. nullopt for anything else, for the bare "/uploads/"
// and for a value holding "..".
std::optional<std::string> NormalizeUploadURL(std::string_view url);

// The absolute address of an upload: SiteURL() without blanks and trailing
// "/" followed by the normalised path; a value that is no upload address
// comes back trimmed.
std::string PublicUploadURL(std::string_view url);

// The content with its url made absolute (PublicUploadURL), written again;
// a content that is no attachment record comes back unchanged.
std::string AbsolutizeAttachmentContent(std::string_view content);

// The absolute file-system path of an upload path ("/uploads/<key>",
// "uploads/<key>" or "<key>"). kErrInvalidAttachment for an empty key, one
// holding ".." or a NUL byte, or one that would leave the root.
Result<std::string> SafeUploadFSPath(std::string_view path);

// The content type of a stored file by its extension; image table, then
// file table, else "application/octet-stream".
std::string ContentTypeForUpload(std::string_view path);

// Sets Content-Type (ContentTypeForUpload), X-Content-Type-Options
// "nosniff" and Cache-Control "private, max-age=86400", replacing earlier values.
void SetUploadCacheHeaders(http::Response& res, std::string_view path);

// The chat core's attachment hooks: parse_for_store reads a client's content
// and gives the re-encoded record with its message kind; absolutize is
// AbsolutizeAttachmentContent.
AttachmentContentHooks MakeAttachmentContentHooks();

}  // namespace quendal
