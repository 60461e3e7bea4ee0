// Content types: by file extension, and by sniffing the first bytes of a body.
#pragma once

#include <string>
#include <string_view>

namespace quendal::http {

// The content type for a file extension such as ".css" (the leading dot may
// be left out; letter case is ignored). Text types carry "; charset=utf-8".
// "" when the extension is not known.
std::string MimeTypeByExtension(std::string_view ext);

// The content type that the WHATWG MIME sniffing rules give for a body that
// starts with these bytes (only the first 512 are looked at): HTML, XML, PDF,
// images, audio and video, fonts and archives by their signatures, then
// "text/plain; charset=utf-8" when no binary byte is present, else
// "application/octet-stream".
std::string SniffContentType(std::string_view first_bytes);

}  // namespace quendal::http
