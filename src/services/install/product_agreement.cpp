/*
 * Turns the agreement file of an install language into HTML for display. The loader picks the
 * path, reads the file and hands its bytes to the formatter, which evens out line ends, trims,
 * converts headings line by line and then decides between ready HTML and one escaped block.
 * Nothing is kept between calls; a read error comes back in the result with empty HTML.
 */
#include "services/install/product_agreement.h"

#include <array>
#include <vector>

#include "config/file_util.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/install/install_lang.h"

namespace quendal {
namespace {

std::string ConvertHeadings(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::string_view t = text::TrimSpace(line);
    std::string converted(line);
    static constexpr std::array<std::pair<std::string_view, char>, 3> kMarkers = {
        {{"### ", '3'}, {"## ", '2'}, {"# ", '1'}}};
    // A deeper heading such as "#### Scope" starts with none of the markers, since each needs its
    // space, and stays as written.
    for (const auto& [marker, level] : kMarkers) {
      if (!t.starts_with(marker)) continue;
      const std::string_view rest = text::TrimSpace(t.substr(marker.size()));
      if (!rest.empty()) {
        converted = std::string("<h") + level + ">" + text::HtmlEscape(rest) + "</h" + level + ">";
      }
      break;
    }
    if (!first) out.push_back('\n');
    out += converted;
    first = false;
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::string(text::TrimSpace(out));
}

}  // namespace

std::string FormatProductAgreementHTML(std::string_view markdown) {
  std::string text;
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    text.push_back(markdown[i]);
  }
  const std::string trimmed(text::TrimSpace(text));
  if (trimmed.empty()) return std::string();
  const std::string html = ConvertHeadings(trimmed);
  const std::string lower = text::AsciiLower(html);
  // The search runs on the lower-cased copy so that "<P>" counts too, but the text returned keeps
  // its case. "# Terms\nBody" now holds "<h1" and goes back as "<h1>Terms</h1>\nBody", while plain
  // "Body" reaches the escaped block.
  for (std::string_view tag : {"<p", "<h1", "<h2", "<h3"}) {
    if (lower.find(tag) != std::string::npos) return html;
  }
  return "<pre class=\"product-agreement-pre\">" + text::HtmlEscape(html) + "</pre>";
}

ProductAgreement LoadProductAgreementHTML(std::string_view code) {
  ProductAgreement out;
  out.path = InstallAgreementPath(code);
  Result<std::string> bytes = ReadWholeFile(out.path);
  if (!bytes.ok()) {
    out.read = bytes.error();
    return out;
  }
  out.html = FormatProductAgreementHTML(*bytes);
  return out;
}

}  // namespace quendal
