/*
 * Holds one process-wide product code behind a mutex and derives the brand logo text from it. The
 * code starts from the build's constant and lasts until SetOfficialProductCode replaces it.
 * Readers get a copy made under the lock.
 */
#include "config/product_code.h"
#include "platform/text/ascii_text.h"

#include <mutex>

#include "config/build_product_code.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

struct CodeState {
  std::mutex mu;
  std::string code = NormalizeProductCode(QUENDAL_PRODUCT_CODE);
};

CodeState& State() {
  // Built on first use, so it is ready even for callers in static initialisation.
  static CodeState state;
  return state;
}

}  // namespace

std::string NormalizeProductCode(std::string_view code) {
  return text::AsciiLower(text::TrimSpace(code)) == "norvix" ? "norvix" : "quendal";
}

void SetOfficialProductCode(std::string_view code) {
  // A code other than the two known ones is stored as it is; BrandLogoText then answers "Quendal".
  std::string normal = text::AsciiLower(text::TrimSpace(code));
  if (normal.empty()) return;
  CodeState& s = State();
  std::lock_guard lock(s.mu);
  s.code = std::move(normal);
}

std::string OfficialProductCode() {
  CodeState& s = State();
  std::lock_guard lock(s.mu);
  return s.code;
}

std::string BrandLogoText() { return OfficialProductCode() == "norvix" ? "Ostrel客服(Norvix)" : "Quendal"; }

std::string ResolveDisplayLogoText(std::string_view text) {
  const std::string_view trimmed = text::TrimSpace(text);
  return trimmed.empty() ? BrandLogoText() : std::string(trimmed);
}

}  // namespace quendal
