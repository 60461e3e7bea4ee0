// The product agreement as the administrator's console shows it: the file
// chosen by InstallAgreementPath (services/install/install_lang.h, which the
// setup wizard's terms step uses too) converted from light markdown to HTML.
//
// Thread-safety: stateless; the file is read at every call.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

struct ProductAgreement {
  std::string html;  // empty on a read error
  std::string path;  // the file chosen, also on a read error
  Status read = Status::Ok();
};

// The agreement of the install language `code`.
ProductAgreement LoadProductAgreementHTML(std::string_view code);

// Markdown headings ("# ", "## ", "### ") become h1 to h3 with escaped text;
// a text that then holds HTML (<p, <h1, <h2, <h3) is returned as it is,
// any other text as one escaped <pre class="product-agreement-pre"> block.
// Carriage-return line ends count as line feeds.
std::string FormatProductAgreementHTML(std::string_view markdown);

}  // namespace quendal
