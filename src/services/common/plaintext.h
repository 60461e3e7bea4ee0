// Free text from visitors, agents and owners turned into plain text.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// `text` trimmed of white space, with every <script ...>...</script> element
// removed with its content (any letter case, across lines), then every
// remaining "<...>" tag removed, then trimmed again. Character references
// such as "&lt;" stay as they are, and a "<" with no ">" after it is kept.
// Runs in time linear in the length of the text.
std::string SanitizePlainText(std::string_view text);

struct PlainTextInput {
  std::string clean;  // the sanitised text; "" when code is set
  std::string code;   // "" when clean is not empty, else "html_only" or "empty"
};

// Sanitises `text`. When nothing is left, code is "html_only" if the input
// was not blank (it held only markup), else "empty".
PlainTextInput ParsePlainTextInput(std::string_view text);

}  // namespace quendal
