/*
 * Turns language codes into the forms used for pack directories, page attributes and text keys,
 * and keeps the directory the packs are read from. NormalizeLocale is the centre: it trims and
 * lower-cases, resolves the Chinese and English aliases, and asks the disk about the rest. The
 * directory is shared by all threads behind its own mutex.
 */
#include "infra/i18n/locale_code.h"

#include <mutex>

#include "infra/i18n/pack_files.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

struct LanguageDirSlot {
  std::mutex mu;
  std::string dir = "language";
};

LanguageDirSlot& Slot() {
  static LanguageDirSlot slot;
  return slot;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void SetLanguageDir(std::string dir) {
  LanguageDirSlot& s = Slot();
  std::lock_guard lock(s.mu);
  s.dir = std::move(dir);
}

std::string LanguageDir() {
  LanguageDirSlot& s = Slot();
  std::lock_guard lock(s.mu);
  // The copy is made while the lock is held, so a later SetLanguageDir cannot change the string a
  // caller is using.
  return s.dir;
}

std::string LowerTrimmedCode(std::string_view code) {
  std::string out(text::TrimSpace(code));
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool IsLocaleCodeSafe(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

bool LocaleDirHasJSON(std::string_view code) {
  if (!IsLocaleCodeSafe(code)) return false;
  return DirHoldsJSONFile(LanguageDir() + "/" + std::string(code));
}

std::string NormalizeLocale(std::string_view code) {
  const std::string c = LowerTrimmedCode(code);
  // Aliases are settled before the disk is asked, so "zh-cn" and "en" come back even when no such
  // pack exists; callers that need the files must test for them.
  if (c == "cn" || c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-cn";
  if (c == "en" || c == "en-gb" || c == "en-us") return "en";
  if (LocaleDirHasJSON(c)) return c;
  return "";
}

std::string HTMLLangAttr(std::string_view code) {
  std::string c = NormalizeLocale(code);
  // A code without a pack still gets an attribute, from its trimmed, lower-case form.
  if (c.empty()) c = LowerTrimmedCode(code);
  if (c.empty() || c == "en" || c == "en-gb" || c == "en-us") return "en";
  if (c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-CN";
  const std::size_t dash = c.find('-');
  // Only a code with exactly one dash has its tail upper-cased: "pt-br" gives "pt-BR", while
  // "zh-hant-tw" stays as it is.
  if (dash != std::string::npos && c.find('-', dash + 1) == std::string::npos) {
    for (std::size_t i = dash + 1; i < c.size(); ++i) c[i] = UpperAscii(c[i]);
  }
  return c;
}

std::string LocaleLabelKey(std::string_view code) {
  std::string key = "lang_";
  key.append(code);
  // Starts at 5, the length of "lang_": "pt-br" gives "lang_pt_br".
  for (std::size_t i = 5; i < key.size(); ++i) {
    if (key[i] == '-') key[i] = '_';
  }
  return key;
}

}  // namespace quendal
