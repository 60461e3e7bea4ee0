/*
 * Cleans HTML by running five patterns over a copy in a fixed order: whole elements, leftover
 * single tags, event attributes, then script addresses, which become "#" so the attribute itself
 * remains.
 */
#include "services/pages/public_html.h"

#include <re2/re2.h>

#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

const RE2& DangerousElement() {
  static const RE2 re(
      R"((?is)<\s*(?:script|iframe|object|embed|form|link|meta|base)\b[^>]*>[\s\S]*?</\s*(?:script|iframe|object|embed|form|link|meta|base)\s*>)");
  return re;
}
const RE2& DangerousTag() {
  static const RE2 re(R"((?is)<\s*(?:script|iframe|object|embed|form|link|meta|base)\b[^>]*/?\s*>)");
  return re;
}
const RE2& EventAttribute() {
  static const RE2 re(R"((?i)\s+on[a-z]+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))");
  return re;
}
const RE2& ScriptURLDouble() {
  static const RE2 re(R"((?i)(href|src)\s*=\s*"\s*javascript:[^"]*")");
  return re;
}
const RE2& ScriptURLSingle() {
  static const RE2 re(R"((?i)(href|src)\s*=\s*'\s*javascript:[^']*')");
  return re;
}

}  // namespace

std::string SanitizePublicPageHTML(std::string_view html) {
  std::string out(html);
  // Whole elements go first, while their tags still mark the content; if DangerousTag ran before
  // this, a script's source would stay behind as page text.
  RE2::GlobalReplace(&out, DangerousElement(), "");
  RE2::GlobalReplace(&out, DangerousTag(), "");
  RE2::GlobalReplace(&out, EventAttribute(), "");
  RE2::GlobalReplace(&out, ScriptURLDouble(), R"(\1="#")");
  RE2::GlobalReplace(&out, ScriptURLSingle(), R"(\1='#')");
  return std::string(text::TrimSpace(out));
}

}  // namespace quendal
