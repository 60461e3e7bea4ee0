/*
 * Works out a content type in two independent ways: a table lookup by file extension, and a scan
 * of a body's first bytes. The scan runs tables of signatures through small matchers and the first
 * match decides, so the order of the checks is part of the result. HTML and XML are looked for
 * after leading whitespace, the other signatures from byte zero. The tables are constant, so calls
 * share no mutable state.
 */
#include "platform/http/mime.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quendal::http {
namespace {

struct ExtensionType {
  std::string_view ext;  // lower case, without the dot
  std::string_view type;
};

// Keys must be lower case, since the lookup lowers its input and compares exactly. Some types
// differ from the sniffed ones: "gz" gives application/gzip here, while the gzip signature gives
// application/x-gzip.
constexpr std::array<ExtensionType, 34> kExtensionTypes{{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
}};

constexpr std::size_t kSniffBytes = 512;

bool IsWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A byte that may end an HTML tag name.
bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// The cast matters where char is signed: byte 0xFF would otherwise widen to -1 and fail
// comparisons with 0xFF. The index is not checked, so callers test the size first.
unsigned char At(std::string_view data, std::size_t i) { return static_cast<unsigned char>(data[i]); }

// An HTML opening: the pattern in capitals matches either case, and a tag
// terminator must follow it.
bool MatchesHtml(std::string_view data, std::string_view pattern) {
  // The extra byte is the terminator, so data that ends right after the tag name does not match.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(pattern[i]);
    unsigned char got = At(data, i);
    // Clearing bit 0x20 turns a lower-case letter into its capital: 'h' 0x68 becomes 0x48. It is
    // done only where the pattern has a letter, so '<', '!', '1' and the space must match exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  return IsTagTerminator(At(data, pattern.size()));
}

// Every byte of `data` masked by `mask` equals the byte of `pattern`.
bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // The mask must be at least as long as the pattern, because it is indexed without a check.
  // Pattern bytes under a zero mask must be zero too, or nothing could match.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((At(data, i) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

// substr clamps to the data's length, so data shorter than the prefix compares unequal instead of
// being read past its end.
bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 gives 24, so the loop below looks at offsets 8, 16 and
  // 20.
  const uint32_t box_size = (uint32_t{At(data, 0)} << 24) | (uint32_t{At(data, 1)} << 16) |
                            (uint32_t{At(data, 2)} << 8) | uint32_t{At(data, 3)};
  // This bound keeps every substr in the loop within the data. As the caller passes at most 512
  // bytes, a larger box is not recognised; a size of 0 passes here but leaves the loop nothing to
  // check.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t start = 8; start < box_size; start += 4) {
    if (start == 12) continue;  // the version of the major brand
    if (data.substr(start, 3) == "mp4") return true;
  }
  return false;
}

// No byte that plain text never holds.
bool LooksLikeText(std::string_view data) {
  for (char c : data) {
    unsigned char b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape (0x1B) are let through, as are bytes
    // from 0x80 up, so UTF-8 text passes. Empty data passes as well.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

struct ExactSignature {
  std::string_view prefix;
  std::string_view type;
};

// A signature with gaps: a 0xFF mask byte demands an exact match, a 0x00 one accepts anything, as
// for the four size bytes after "RIFF".
struct MaskedSignature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// The order here does not affect the result: "<B" cannot claim "<BODY>", because 'O' is not a tag
// terminator.
constexpr std::array<std::string_view, 17> kHtmlOpenings{
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",  "<BR", "<P",   "<!--"};

// Signatures checked after HTML and XML, in this order.
constexpr std::array<ExactSignature, 2> kDocumentSignatures{{
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
}};

// The masked-out zeros still count towards the length, so a mark matches only when the data has at
// least four bytes.
constexpr std::array<MaskedSignature, 3> kByteOrderMarks{{
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
}};

// The sv suffix keeps the zero bytes. Built from a plain literal, the first prefix would stop at
// its leading zero and become empty, and an empty prefix matches all data.
constexpr std::array<ExactSignature, 7> kImageSignatures{{
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
}};

constexpr MaskedSignature kWebp{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                                "image/webp"};

// Two literals are split before "AIFF" and "AVI " because 'A' is a hex digit and would be read as
// part of the \x00 escape.
constexpr std::array<MaskedSignature, 7> kAudioVideoSignatures{{
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
}};

// An embedded OpenType font: 34 bytes of anything, then "LP".
constexpr MaskedSignature kEmbeddedOpenType{
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"};

constexpr std::array<ExactSignature, 10> kFontAndArchiveSignatures{{
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00" "asm"sv, "application/wasm"},
}};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string MimeTypeByExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // The longest key in the table has five characters, so refusing more than eight loses no match
  // and bounds the copy below. A lone "." ends here too.
  if (ext.empty() || ext.size() > 8) return {};
  std::string lower;
  for (char c : ext) lower.push_back(LowerAscii(c));
  for (const auto& entry : kExtensionTypes) {
    if (entry.ext == lower) return std::string(entry.type);
  }
  return {};
}

std::string SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffBytes);
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWhitespace(At(data, first_non_ws))) ++first_non_ws;
  // For data that is all whitespace this is an empty view, which fails the HTML and XML checks
  // and, unless a signature matches, ends as plain text.
  const std::string_view trimmed = data.substr(first_non_ws);

  for (std::string_view opening : kHtmlOpenings) {
    if (MatchesHtml(trimmed, opening)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML openings, this is case-sensitive and needs no terminator after it.
  if (MatchesMasked(trimmed, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  for (const auto& sig : kDocumentSignatures) {
    if (StartsWith(data, sig.prefix)) return std::string(sig.type);
  }
  for (const auto& sig : kByteOrderMarks) {
    if (MatchesMasked(data, sig.pattern, sig.mask)) return std::string(sig.type);
  }
  for (const auto& sig : kImageSignatures) {
    if (StartsWith(data, sig.prefix)) return std::string(sig.type);
  }
  if (MatchesMasked(data, kWebp.pattern, kWebp.mask)) return std::string(kWebp.type);
  for (const auto& sig : kAudioVideoSignatures) {
    if (MatchesMasked(data, sig.pattern, sig.mask)) return std::string(sig.type);
  }
  if (MatchesMp4(data)) return "video/mp4";
  if (StartsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  // Runs before the font and archive table, so data with "LP" at offset 34 is reported as this
  // type even if it also starts with a signature from there.
  if (MatchesMasked(data, kEmbeddedOpenType.pattern, kEmbeddedOpenType.mask)) {
    return std::string(kEmbeddedOpenType.type);
  }
  for (const auto& sig : kFontAndArchiveSignatures) {
    if (StartsWith(data, sig.prefix)) return std::string(sig.type);
  }
  // Reached only when no signature matched. An empty body gets here and is reported as plain text.
  if (LooksLikeText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace quendal::http
