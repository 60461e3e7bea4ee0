/*
 * Checks the administrator's head and footer HTML, keeps both texts in one JSON file and serves
 * them to readers from a copy in memory. A save validates both texts, writes the file and only
 * then swaps the copy, so a refusal or a failed write leaves the texts in force as they were. At
 * start the file is loaded without validation, and a footer left by an older installation may be
 * adopted into it. For a footer code from the configuration to be adopted at the same start, its
 * migration has to run before the load.
 */
#include "services/pages/site_embed_store.h"

#include <re2/re2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "config/file_util.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr std::string_view kCacheDir = "cache";

// The word boundary after the name keeps longer names apart: "<head>" and "</ body>" match, while
// "<header>" does not, because a letter follows "head".
const RE2& ForbiddenTag() {
  static const RE2 re(R"((?is)<\s*/?\s*(html|head|body|iframe|object|embed|applet|form|base|svg|math)\b)");
  return re;
}
// Looks at the whole text, not only inside tags, so prose such as "once = 1" is refused too. The
// leading word boundary lets "condition=" through, whose "on" stands inside a word.
const RE2& EventAttribute() {
  static const RE2 re(R"((?i)\bon[a-z]+\s*=)");
  return re;
}
const RE2& ScriptScheme() {
  static const RE2 re(R"((?i)(javascript|vbscript)\s*:)");
  return re;
}
const RE2& HTMLDataURL() {
  static const RE2 re(R"((?i)data\s*:\s*text/html)");
  return re;
}
const RE2& AnyTag() {
  static const RE2 re(R"((?is)<[^>]+>)");
  return re;
}
const RE2& AnyTagCaptured() {
  static const RE2 re(R"((?is)(<[^>]+>))");
  return re;
}
const RE2& Comment() {
  static const RE2 re(R"((?s)<!--.*?-->)");
  return re;
}
const RE2& MetaOrLink() {
  static const RE2 re(R"((?is)^<\s*(meta|link)\b)");
  return re;
}
const RE2& ResourceURL() {
  static const RE2 re(R"((?i)\b(?:src|href)\s*=\s*["']([^"']+)["'])");
  return re;
}
const RE2& ScriptBlock() {
  static const RE2 re(R"((?is)(<script\b[^>]*>)(.*?)(</script>))");
  return re;
}

// Each successful match moves the input past itself, which is what ends the loop. An attribute
// such as data-src is tested as well, because the hyphen counts as a word boundary.
Status ValidateResourceURLs(std::string_view html) {
  re2::StringPiece input(html.data(), html.size());
  std::string value;
  while (RE2::FindAndConsume(&input, ResourceURL(), &value)) {
    const std::string v = text::AsciiLower(text::TrimSpace(value));
    if (v.empty() || v[0] == '#') continue;
    // The test for a leading "/" accepts both "/img/a.png" and "//host/a.js". A relative address
    // such as "img/a.png" falls through to the refusal.
    if (v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0 || v[0] == '/') continue;
    return Error{"resource URLs must use http(s), //, or site-relative paths"};
  }
  return Status::Ok();
}

Status ValidateMarkup(std::string_view html) {
  if (RE2::PartialMatch(html, ForbiddenTag())) return Error{"forbidden HTML tags are not allowed"};
  if (RE2::PartialMatch(html, EventAttribute())) return Error{"inline event attributes are not allowed"};
  if (RE2::PartialMatch(html, ScriptScheme())) return Error{"javascript:/vbscript: protocols are not allowed"};
  if (RE2::PartialMatch(html, HTMLDataURL())) return Error{"data:text/html is not allowed"};
  return ValidateResourceURLs(html);
}

Status ValidateSizeAndBytes(std::string_view html, std::size_t limit) {
  if (html.size() > limit) return Error{"content exceeds max length (" + std::to_string(limit) + " characters)"};
  if (html.find('\0') != std::string_view::npos) return Error{"illegal control characters are not allowed"};
  return Status::Ok();
}

std::shared_mutex& EmbedMutex() {
  static std::shared_mutex mu;
  return mu;
}
// Callers hold EmbedMutex while they use the reference: shared to copy the texts, exclusive to
// assign them.
SiteEmbedTexts& EmbedTexts() {
  static SiteEmbedTexts texts;
  return texts;
}

}  // namespace

Result<std::string> SanitizeCustomMetaHTML(std::string_view html) {
  const std::string_view t = text::TrimSpace(html);
  if (t.empty()) return std::string();
  if (Status st = ValidateSizeAndBytes(t, kCustomMetaHTMLMaxBytes); !st) return st.error();
  if (Status st = ValidateMarkup(t); !st) return st.error();

  // Works in two passes: the first collects the tags and refuses foreign ones, the second removes
  // the tags and requires that nothing but white space is left. Two adjacent tags "<meta a><link
  // b>" come out as two lines.
  std::vector<std::string> tags;
  re2::StringPiece input(t.data(), t.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, AnyTagCaptured(), &match)) {
    const std::string tag(text::TrimSpace(std::string_view(match.data(), match.size())));
    // The pattern wants the name right after "<" and optional blanks, so a closing "</link>" is
    // refused like any other tag.
    if (!RE2::PartialMatch(tag, MetaOrLink()) && tag.rfind("<!--", 0) != 0) {
      return Error{"only <meta>, <link> tags and HTML comments are allowed in head meta HTML"};
    }
    tags.push_back(tag);
  }
  std::string rest(t);
  RE2::GlobalReplace(&rest, AnyTag(), "");
  RE2::GlobalReplace(&rest, Comment(), "");
  // Text between the tags would silently vanish from the joined result, so it is refused instead:
  // "<meta a>hi" leaves "hi" here.
  if (!text::IsBlank(rest)) return Error{"head meta HTML must contain only meta/link tags and comments"};
  std::string out;
  for (const std::string& tag : tags) out += (out.empty() ? "" : "\n") + tag;
  return out;
}

Result<std::string> SanitizeCustomFooterHTML(std::string_view html) {
  const std::string_view t = text::TrimSpace(html);
  if (t.empty()) return std::string();
  if (Status st = ValidateSizeAndBytes(t, kCustomFooterHTMLMaxBytes); !st) return st.error();
  std::string tested(t);
  // Script bodies are cut only from the tested copy, since ordinary code such as "x.onload = f"
  // would fail the event attribute test. Groups 1 and 3 keep the opening and closing tags, so a
  // script's src is still tested: <script src="a.js"> is refused as a relative address. The caller
  // gets the text with its bodies intact.
  RE2::GlobalReplace(&tested, ScriptBlock(), R"(\1\3)");
  if (Status st = ValidateMarkup(tested); !st) return st.error();
  return std::string(t);
}

// The head is tested first, so when both texts are bad only the head's refusal is reported.
Result<SiteEmbedTexts> ValidateSiteEmbed(std::string_view head_html, std::string_view footer_html) {
  Result<std::string> head = SanitizeCustomMetaHTML(head_html);
  if (!head.ok()) return Error{"meta HTML validation failed: " + head.error().message};
  Result<std::string> footer = SanitizeCustomFooterHTML(footer_html);
  if (!footer.ok()) return Error{"footer HTML validation failed: " + footer.error().message};
  return SiteEmbedTexts{*head, *footer};
}

// Does no validation itself. SaveSiteEmbed passes checked texts, while LoadSiteEmbedCache relies
// on this to store an adopted legacy footer as it stands.
Status StoreSiteEmbed(const SiteEmbedTexts& texts) {
  if (Status st = MakeDirs(std::string(kCacheDir), kDirMode); !st) return Error{"create cache dir: " + st.error().message};
  nlohmann::ordered_json doc;
  doc["custom_meta_html"] = texts.head_html;
  doc["custom_footer_html"] = texts.footer_html;
  if (Status st = WriteFileAtomic(std::string(kSiteEmbedFile), json::DumpIndentedOrdered(doc), kFileMode); !st) {
    return Error{"write site embed cache: " + st.error().message};
  }
  std::unique_lock lock(EmbedMutex());
  EmbedTexts() = texts;
  return Status::Ok();
}

Status SaveSiteEmbed(std::string_view head_html, std::string_view footer_html) {
  Result<SiteEmbedTexts> texts = ValidateSiteEmbed(head_html, footer_html);
  if (!texts.ok()) return texts.error();
  return StoreSiteEmbed(*texts);
}

SiteEmbedTexts GetSiteEmbed() {
  // The copy is made under the lock, so the head and footer come from the same save and the caller
  // can use them without holding the lock.
  std::shared_lock lock(EmbedMutex());
  return EmbedTexts();
}

std::string FooterEmbedCacheDir() { return std::string(kCacheDir); }
std::string FooterEmbedCachePath() { return FooterEmbedCacheDir() + "/footer_embed.json"; }
std::string FooterEmbedLegacyCachePath() { return FooterEmbedCacheDir() + "/footer_embed.b64"; }
std::string FooterEmbedAdoptedPath() { return FooterEmbedCachePath() + ".adopted"; }

Status SaveFooterEmbedCode(std::string_view code) {
  if (code.size() > kLegacyFooterCodeMaxBytes) {
    return Error{"底部嵌入代码不能超过 " + std::to_string(kLegacyFooterCodeMaxBytes) + " 个字符"};
  }
  if (Status st = MakeDirs(FooterEmbedCacheDir(), kDirMode); !st) return st;
  if (!text::IsBlank(code)) {
    nlohmann::ordered_json doc;
    doc["code"] = std::string(code);
    if (Status st = WriteFileAtomic(FooterEmbedCachePath(), json::DumpIndentedOrdered(doc), kFileMode); !st) return st;
  } else if (::unlink(FooterEmbedCachePath().c_str()) != 0 && errno != ENOENT) {
    return Error{"remove " + FooterEmbedCachePath() + ": " + std::strerror(errno)};
  }
  ::unlink(FooterEmbedLegacyCachePath().c_str());
  return Status::Ok();
}

void MigrateFooterEmbedFromConfig(std::string_view code) {
  const std::string_view trimmed = text::TrimSpace(code);
  if (trimmed.empty()) return;
  // Only existence is asked for, so even an empty or unparsable legacy file wins over the
  // configuration.
  struct stat st {};
  if (::stat(FooterEmbedCachePath().c_str(), &st) == 0 || ::stat(FooterEmbedLegacyCachePath().c_str(), &st) == 0) {
    return;
  }
  (void)SaveFooterEmbedCode(trimmed);
}

Status LoadSiteEmbedCache() {
  std::optional<std::string> raw = ReadFileIfPresent(std::string(kSiteEmbedFile));
  SiteEmbedTexts texts;
  if (raw) {
    Result<nlohmann::ordered_json> doc = json::Parse(*raw);
    if (!doc.ok() || !doc->is_object()) {
      return Error{"parse site embed cache: " + (doc.ok() ? std::string("not an object") : doc.error().message)};
    }
    // A missing key or a value that is not a string reads as empty, so one bad entry does not cost
    // the other text.
    auto text_of = [&doc](const char* key) {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    texts.head_html = text_of("custom_meta_html");
    texts.footer_html = text_of("custom_footer_html");
  }
  // The legacy footer file is read once: into a blank footer, then set
  // aside, so that a footer the administrator blanks later stays blank.
  const std::optional<std::string> legacy = ReadFileIfPresent(FooterEmbedCachePath());
  // Also serves as the flag for the steps below: it is filled only when a legacy code was taken
  // over and the file must therefore be rewritten.
  std::string adopted;
  if (legacy && text::IsBlank(texts.footer_html)) {
    if (Result<nlohmann::ordered_json> doc = json::Parse(*legacy); doc.ok() && doc->is_object()) {
      if (auto it = doc->find("code"); it != doc->end() && it->is_string()) adopted = it->get<std::string>();
    }
    if (!adopted.empty()) texts.footer_html = adopted;
  }
  {
    // Swapped in before the file is written, so that an adopted footer is in force for this run
    // even if the write below fails.
    std::unique_lock lock(EmbedMutex());
    EmbedTexts() = texts;
  }
  if (!adopted.empty()) {
    // Returning here skips the rename, which leaves the legacy file in place for another try at
    // the next start.
    if (Status st = StoreSiteEmbed(texts); !st) return Error{"migrate footer embed: " + st.error().message};
  }
  // Runs whenever the legacy file was read, even if its code was not used because the footer was
  // already filled. Otherwise the old code would come back once that footer is blanked.
  if (legacy && ::rename(FooterEmbedCachePath().c_str(), FooterEmbedAdoptedPath().c_str()) != 0) {
    return Error{"set aside legacy footer embed: " + std::string(std::strerror(errno))};
  }
  return Status::Ok();
}

void ResetSiteEmbedForTesting() {
  std::unique_lock lock(EmbedMutex());
  EmbedTexts() = {};
}

}  // namespace quendal
