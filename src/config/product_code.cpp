#include "config/product_code.h"

#include <mutex>

#include "config/build_product_code.h"
#include "platform/unicode_space.h"

namespace quendal {
namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct CodeState {
  std::mutex mu;
  std::string code = NormalizeProductCode(QUENDAL_PRODUCT_CODE);
};

CodeState& State() {
  static CodeState state;
  return state;
}

}  // namespace

std::string NormalizeProductCode(std::string_view code) {
  return LowerAscii(text::TrimSpace(code)) == "norvix" ? "norvix" : "quendal";
}

void SetOfficialProductCode(std::string_view code) {
  std::string normal = LowerAscii(text::TrimSpace(code));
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
