// The privacy-compliance notices: a cookie banner, two footer links (data
// rights and California privacy) and the two sections appended to the
// privacy page. The settings live in cache/compliance_settings.json beside
// the configuration file and are cached after their first load; all of it
// is switched off in the second brand.
//
// Thread-safety: any thread; readers copy the cached record under a read
// lock, saves are ordered by one lock and write through a temporary file.
// Errors: the validation texts below or file-system errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

inline constexpr std::size_t kComplianceLinkMaxChars = 80;
inline constexpr std::size_t kComplianceTitleMaxChars = 120;
inline constexpr std::size_t kComplianceBodyMaxBytes = 32768;
inline constexpr std::size_t kComplianceCookieBodyMaxChars = 960;

struct ComplianceSettings {
  bool enabled = false;
  std::string gdpr_link;
  std::string gdpr_title;
  std::string gdpr_body;  // HTML
  std::string ccpa_link;
  std::string ccpa_title;
  std::string ccpa_body;  // HTML
  std::string cookie_title;
  std::string cookie_body;  // plain text
};

// The packaged defaults, with the translations of the current language.
ComplianceSettings PackagedComplianceDefaults();
// A copy of the cached settings (the defaults, disabled, without a file).
ComplianceSettings LoadComplianceSettings();
// Fills blanks from the defaults, cleans the bodies, validates ("内容不能为空",
// "内容过长", "正文不能为空", "正文过长"), writes the file and reloads the
// cache. Refused in the second brand.
Status SaveComplianceSettings(const ComplianceSettings& settings);
// The record of the editor's form values, every text trimmed.
ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdpr_link,
                                                   std::string_view gdpr_title, std::string_view gdpr_body,
                                                   std::string_view ccpa_link, std::string_view ccpa_title,
                                                   std::string_view ccpa_body, std::string_view cookie_title,
                                                   std::string_view cookie_body);

// `html` without the sections of id "data-rights" and "ccpa", trimmed.
std::string StripCompliancePrivacySections(std::string_view html);
// The two sections, or "" when not enabled.
std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& s);
// The privacy page's body with the sections removed and, when the notices
// are on, appended.
std::string ApplyComplianceToPrivacyBody(std::string_view body);

// Forgets the cached record (tests).
void ResetComplianceCacheForTesting();

}  // namespace quendal
