/*
 * Keeps the privacy notices in one process-wide record, loaded from disk on first use and reloaded
 * after each save, and builds the privacy page sections and the template view from copies of it. A
 * save fills blanks, cleans, validates and writes, then reads the file back, so readers see either
 * the old record or the complete new one. Page building first removes earlier sections and then
 * appends the current ones, which makes it repeatable.
 */
#include "services/pages/compliance.h"

#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "config/config.h"
#include "config/file_util.h"
#include "infra/brand.h"
#include "infra/i18n/translate.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/pages/page_decorations.h"
#include "services/pages/public_html.h"

namespace quendal {
namespace {

constexpr std::string_view kFile = "cache/compliance_settings.json";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx), so the length limits
// treat all scripts alike: "内容" is six bytes but counts as 2.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// load_mu lets one thread do the first load, save_mu orders saves, and mu guards settings. Either
// of the first two may be held when mu is taken, never the other way round. loaded lets later
// readers skip load_mu.
struct Cache {
  std::mutex load_mu;
  std::mutex save_mu;
  std::atomic<bool> loaded{false};
  std::shared_mutex mu;
  ComplianceSettings settings;
};
Cache& TheCache() {
  static Cache* cache = new Cache();  // never destroyed: used until exit
  return *cache;
}

// A translation when the pack has one, else the packaged text.
std::string ComplianceT(std::string_view key, std::string_view fallback) {
  const std::string t = Trimmed(T(key));
  // A result equal to the key itself counts as untranslated, so raw keys do not reach the page.
  return t.empty() || t == key ? std::string(fallback) : t;
}

// Replaces only texts that are empty or all white space; enabled is left as it is.
void FillBlanks(ComplianceSettings& s, const ComplianceSettings& d) {
  for (auto [field, def] : {std::pair{&s.gdpr_link, &d.gdpr_link}, {&s.gdpr_title, &d.gdpr_title},
                            {&s.gdpr_body, &d.gdpr_body}, {&s.ccpa_link, &d.ccpa_link},
                            {&s.ccpa_title, &d.ccpa_title}, {&s.ccpa_body, &d.ccpa_body},
                            {&s.cookie_title, &d.cookie_title}, {&s.cookie_body, &d.cookie_body}}) {
    if (text::IsBlank(*field)) *field = *def;
  }
}

// A file that is missing, unparsable or not an object gives the complete defaults, which are
// disabled. Inside a valid object each field stands alone: one that is missing or of the wrong
// type falls back without affecting the others.
ComplianceSettings LoadFromDisk() {
  const ComplianceSettings defaults = PackagedComplianceDefaults();
  if (IsNorvix()) return defaults;
  std::optional<std::string> bytes = ReadFileIfPresent(ResolveUnderConfigDir(kFile));
  if (!bytes) return defaults;
  std::string_view body = *bytes;
  // A UTF-8 byte order mark, which some editors put in front of the text, is not part of the JSON
  // and is removed before parsing.
  if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
  Result<nlohmann::ordered_json> doc = json::Parse(body);
  if (!doc.ok() || !doc->is_object()) return defaults;
  ComplianceSettings s;
  auto text_of = [&doc](const char* key, std::string& out) {
    if (doc->contains(key) && (*doc)[key].is_string()) out = (*doc)[key].get<std::string>();
  };
  if (doc->contains("enabled") && (*doc)["enabled"].is_boolean()) s.enabled = (*doc)["enabled"].get<bool>();
  text_of("gdpr_link", s.gdpr_link);
  text_of("gdpr_title", s.gdpr_title);
  text_of("gdpr_body", s.gdpr_body);
  text_of("ccpa_link", s.ccpa_link);
  text_of("ccpa_title", s.ccpa_title);
  text_of("ccpa_body", s.ccpa_body);
  text_of("cookie_title", s.cookie_title);
  text_of("cookie_body", s.cookie_body);
  FillBlanks(s, defaults);
  return s;
}

void Reload() {
  // The file is read before the lock is taken, so readers wait only for the move and not for the
  // disk.
  ComplianceSettings s = LoadFromDisk();
  Cache& c = TheCache();
  std::unique_lock lock(c.mu);
  c.settings = std::move(s);
  // Set after the settings are in place; the release store pairs with the acquire load in
  // EnsureLoaded.
  c.loaded.store(true, std::memory_order_release);
}

void EnsureLoaded() {
  Cache& c = TheCache();
  if (c.loaded.load(std::memory_order_acquire)) return;
  std::lock_guard load(c.load_mu);
  // Tested again under the lock, because another thread may have finished the load while this one
  // waited.
  if (!c.loaded.load(std::memory_order_acquire)) Reload();
}

Status ValidateField(std::string_view value, std::size_t max_chars) {
  const std::string_view t = text::TrimSpace(value);
  if (t.empty()) return Error{"内容不能为空"};
  // The limit itself is allowed and outer white space is not counted: a link of 80 characters
  // passes, one of 81 is refused.
  if (CodePoints(t) > max_chars) return Error{"内容过长"};
  return Status::Ok();
}

Status ValidateBody(std::string_view value) {
  const std::string_view t = text::TrimSpace(value);
  if (t.empty()) return Error{"正文不能为空"};
  // Bodies are limited in bytes, not characters: at three bytes each, 32768 bytes hold about 10922
  // Chinese characters.
  if (t.size() > kComplianceBodyMaxBytes) return Error{"正文过长"};
  return Status::Ok();
}

// The patterns ignore case and let the dot match line breaks. The lazy match ends at the first
// closing section tag, so text between two sections survives. Any id other than "ccpa" selects the
// data-rights pattern.
const RE2& SectionPattern(std::string_view id) {
  static const RE2 data_rights(R"re((?is)<section\b[^>]*\bid\s*=\s*["']data-rights["'][^>]*>.*?</section>)re");
  static const RE2 ccpa(R"re((?is)<section\b[^>]*\bid\s*=\s*["']ccpa["'][^>]*>.*?</section>)re");
  return id == "ccpa" ? ccpa : data_rights;
}

}  // namespace

ComplianceSettings PackagedComplianceDefaults() {
  ComplianceSettings d;
  d.gdpr_link = ComplianceT("compliance.gdpr_link", "Data rights & GDPR");
  d.gdpr_title = ComplianceT("compliance.gdpr_title", "Your rights (GDPR)");
  // This body and the CCPA body are fixed English HTML, while the links, titles and cookie texts
  // go through the translation pack. Once cached, translated defaults stay as they were at load
  // time until the next reload.
  d.gdpr_body =
      "<p>You may access or update your profile data. Contact the site operator to request account deletion where "
      "applicable law allows.</p>";
  d.ccpa_link = ComplianceT("compliance.ccpa_link", "California privacy (CCPA)");
  d.ccpa_title = ComplianceT("compliance.ccpa_title", "California privacy (CCPA)");
  d.ccpa_body =
      "<p>We do not sell personal information. California residents may contact us to exercise applicable "
      "rights.</p>";
  d.cookie_title = ComplianceT("compliance.cookie_title", "Cookies & privacy");
  d.cookie_body = ComplianceT("compliance.cookie_body",
                              "We use cookies for login, security, and essential features. You can accept all or use "
                              "only necessary cookies.");
  return d;
}

ComplianceSettings LoadComplianceSettings() {
  EnsureLoaded();
  Cache& c = TheCache();
  std::shared_lock lock(c.mu);
  // The copy is made before the lock is released, so a concurrent reload cannot change it halfway.
  return c.settings;
}

Status SaveComplianceSettings(const ComplianceSettings& settings) {
  if (IsNorvix()) return Error{"intl compliance is not available on this edition"};
  ComplianceSettings s = settings;
  // Blanks are filled before the cleaning and the checks run after it. A body that the cleaning
  // leaves blank is therefore refused instead of being replaced by the default, and the size limit
  // applies to the cleaned text.
  FillBlanks(s, PackagedComplianceDefaults());
  s.gdpr_body = SanitizePublicPageHTML(Trimmed(s.gdpr_body));
  s.ccpa_body = SanitizePublicPageHTML(Trimmed(s.ccpa_body));
  // The checks all run while the list is built; the first failure in this order is the one
  // reported.
  for (Status st : {ValidateField(s.gdpr_link, kComplianceLinkMaxChars),
                    ValidateField(s.gdpr_title, kComplianceTitleMaxChars), ValidateBody(s.gdpr_body),
                    ValidateField(s.ccpa_link, kComplianceLinkMaxChars),
                    ValidateField(s.ccpa_title, kComplianceTitleMaxChars), ValidateBody(s.ccpa_body),
                    ValidateField(s.cookie_title, kComplianceTitleMaxChars),
                    ValidateField(s.cookie_body, kComplianceCookieBodyMaxChars)}) {
    if (!st) return st;
  }
  nlohmann::ordered_json doc;
  doc["enabled"] = s.enabled;
  doc["gdpr_link"] = s.gdpr_link;
  doc["gdpr_title"] = s.gdpr_title;
  doc["gdpr_body"] = s.gdpr_body;
  doc["ccpa_link"] = s.ccpa_link;
  doc["ccpa_title"] = s.ccpa_title;
  doc["ccpa_body"] = s.ccpa_body;
  doc["cookie_title"] = s.cookie_title;
  doc["cookie_body"] = s.cookie_body;
  std::string bytes = json::DumpIndentedOrdered(doc);
  while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  const std::string path = ResolveUnderConfigDir(kFile);
  // Held until the reload is done, so that with two saves at once the cache ends up with the file
  // written last.
  std::lock_guard save(TheCache().save_mu);
  if (Status st = MakeDirs(std::filesystem::path(path).parent_path().string(), 0755); !st) return st;
  if (Status st = WriteFileAtomic(path, bytes, 0644); !st) return st;
  // Reached only after a successful write; an earlier failure leaves the cached record as it was.
  Reload();
  return Status::Ok();
}

ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdpr_link,
                                                   std::string_view gdpr_title, std::string_view gdpr_body,
                                                   std::string_view ccpa_link, std::string_view ccpa_title,
                                                   std::string_view ccpa_body, std::string_view cookie_title,
                                                   std::string_view cookie_body) {
  // Only trims. Blank or over-long values are kept for SaveComplianceSettings to fill or refuse.
  return ComplianceSettings{.enabled = enabled,
                            .gdpr_link = Trimmed(gdpr_link),
                            .gdpr_title = Trimmed(gdpr_title),
                            .gdpr_body = Trimmed(gdpr_body),
                            .ccpa_link = Trimmed(ccpa_link),
                            .ccpa_title = Trimmed(ccpa_title),
                            .ccpa_body = Trimmed(ccpa_body),
                            .cookie_title = Trimmed(cookie_title),
                            .cookie_body = Trimmed(cookie_body)};
}

std::string StripCompliancePrivacySections(std::string_view html) {
  std::string out(html);
  RE2::GlobalReplace(&out, SectionPattern("data-rights"), "");
  RE2::GlobalReplace(&out, SectionPattern("ccpa"), "");
  return Trimmed(out);
}

std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& s) {
  if (!s.enabled) return std::string();
  // Titles are plain text and are escaped, while bodies are HTML and go in as markup. The two ids
  // must stay in step with SectionPattern, or the next pass would not find these sections and
  // would append them twice.
  return "<section id=\"data-rights\"><h2>" + text::HtmlEscape(text::TrimSpace(s.gdpr_title)) + "</h2>" +
         Trimmed(s.gdpr_body) + "</section><section id=\"ccpa\"><h2>" +
         text::HtmlEscape(text::TrimSpace(s.ccpa_title)) + "</h2>" + Trimmed(s.ccpa_body) + "</section>";
}

std::string ApplyComplianceToPrivacyBody(std::string_view body) {
  // Stripping comes before the switches are looked at, so sections stored in the page text
  // disappear even when the notices are off.
  std::string stripped = StripCompliancePrivacySections(body);
  if (IsNorvix()) return stripped;
  const ComplianceSettings s = LoadComplianceSettings();
  if (!s.enabled) return stripped;
  const std::string sections = BuildCompliancePrivacySectionsHTML(s);
  return stripped.empty() ? sections : stripped + "\n" + sections;
}

CompliancePublicView CompliancePublicViewForTemplate() {
  if (IsNorvix()) return {};
  const ComplianceSettings s = LoadComplianceSettings();
  if (!s.enabled) return {};
  return CompliancePublicView{.show_footer = true,
                              .show_cookie_consent = true,
                              .gdpr_link = s.gdpr_link,
                              .ccpa_link = s.ccpa_link,
                              .cookie_title = s.cookie_title,
                              .cookie_body = s.cookie_body};
}

void ResetComplianceCacheForTesting() {
  Cache& c = TheCache();
  // Takes load_mu before mu, the same order as EnsureLoaded calling Reload; the opposite order
  // could deadlock with a first load.
  std::lock_guard load(c.load_mu);
  std::unique_lock lock(c.mu);
  c.settings = {};
  c.loaded.store(false);
}

}  // namespace quendal
