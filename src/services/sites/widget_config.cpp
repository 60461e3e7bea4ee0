/*
 * Reads stored widget settings and domain lists leniently: malformed text becomes defaults or
 * plain lines instead of an error. WidgetConfigJSON fills gaps from WidgetConfigDefaults, TextAt
 * and WidgetValueText turn a stored value of whatever type into text, and EffectiveWidgetLocale
 * steers which text PickWidgetLocalizedText and WidgetStatusMessage return. The remaining
 * functions work on plain strings: matching a host against patterns, making a visitor token and
 * shortening an address. The defaults object is built once and shared by all callers, and nothing
 * here changes it afterwards.
 */
#include "services/sites/widget_config.h"


#include <algorithm>
#include <array>
#include <charconv>

#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "services/common/random_token.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

// PickWidgetLocalizedText compares stored values with this exact text, so after a change here
// copies already stored count as the owner's own wording.
constexpr std::string_view kOfflineMessageEnglish = "Agents are offline. Please leave a message.";

struct StatusText {
  std::string_view state;
  std::string_view zh;
  std::string_view en;
};

constexpr std::array<StatusText, 4> kStatusTexts = {{
    {"queued", "正在排队，请稍候…", "Waiting in queue…"},
    {"active", "客服已接入", "Agent connected"},
    {"online", "客服在线，欢迎咨询", "Agents online — ask us anything"},
    {"offline", "客服暂时离线，请留言", "Agents are offline. Please leave a message."},
}};

// English counterparts of the Chinese defaults of configurable texts.
std::string_view EnglishTextOf(std::string_view key) {
  // The one key with an English counterpart. For other keys PickWidgetLocalizedText falls back to
  // the Chinese default, so an "en" widget with an empty welcome_message shows the Chinese one.
  if (key == "offline_message") return kOfflineMessageEnglish;
  return {};
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The value at `key` printed as text, "" when the key is missing.
std::string TextAt(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? "" : WidgetValueText(*it);
}

}  // namespace

const nlohmann::json& WidgetConfigDefaults() {
  // Initialised on the first call, which C++ makes safe between threads. Callers get a reference
  // to the shared object and must copy it before changing anything.
  static const nlohmann::json defaults = {
      {"primary_color", "#2563eb"},
      {"position", "right"},
      {"position_right", "20px"},
      {"position_left", "20px"},
      {"position_bottom", "20px"},
      {"position_panel_bottom", ""},
      {"widget_title", "在线客服"},
      {"welcome_message", "您好，有什么可以帮您？"},
      {"send_button_type", "text"},
      {"send_button_value", "发送"},
      {"launcher_button_type", "icon"},
      {"launcher_button_value", "emoji-chat"},
      {"offline_message", "客服暂时离线，请留言"},
      {"widget_locale", "zh"},
      {"powered_by", true},
      {"prechat_enabled", false},
      {"prechat_name", true},
      {"prechat_email", false},
      {"identity_verify", "required"},
  };
  return defaults;
}

nlohmann::json WidgetConfigJSON(std::string_view text) {
  const nlohmann::json& defaults = WidgetConfigDefaults();
  const std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return defaults;
  auto parsed = json::Parse(trimmed);
  if (!parsed.ok() || !parsed->is_object()) return defaults;
  nlohmann::json settings(*parsed);
  for (const auto& [key, value] : defaults.items()) {
    // Tests for the key, not for a useful value: {"position":null} keeps its null, while the
    // missing widget_title gets its default.
    if (!settings.contains(key)) settings[key] = value;
  }
  return settings;
}

std::string WidgetValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_float: {
      char buf[64];
      // Gives the shortest digits that read back as the same number, such as "0.5". The buffer is
      // larger than any double needs in this form, so the error code is not checked.
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<double>());
      return std::string(buf, r.ptr);
    }
    default:
      return json::Dump(value);
  }
}

std::string NormalizeWidgetLocale(std::string_view locale) {
  const std::string v = text::AsciiLower(text::TrimSpace(locale));
  if (v == "cn" || v == "zh" || v == "zh-cn" || v == "zh_cn" || v == "zh-hans" || v == "zh_hans") return "zh";
  if (v == "en" || v == "en-us" || v == "en_us" || v == "en-gb" || v == "en_gb") return "en";
  // Other languages and regions end here too: "fr" and "zh-tw" give "auto", which
  // EffectiveWidgetLocale turns into "zh".
  return "auto";
}

std::string EffectiveWidgetLocale(const nlohmann::json& settings) {
  return NormalizeWidgetLocale(TextAt(settings, "widget_locale")) == "en" ? "en" : "zh";
}

std::string PickWidgetLocalizedText(const nlohmann::json& settings, std::string_view key) {
  const nlohmann::json& source = settings.is_object() ? settings : WidgetConfigDefaults();
  const bool english = EffectiveWidgetLocale(source) == "en";
  const std::string stored = Trimmed(TextAt(source, key));
  const std::string fallback = Trimmed(TextAt(WidgetConfigDefaults(), key));
  std::string english_text(EnglishTextOf(key));
  // From here on english_text equals fallback for a key without an English text, so the two swaps
  // below return what was stored.
  if (text::IsBlank(english_text)) english_text = fallback;

  if (stored.empty()) return english ? english_text : fallback;
  if (english && stored == fallback) return english_text;
  if (!english && stored == english_text) return fallback;
  return stored;
}

std::string WidgetStatusMessage(const nlohmann::json& settings, std::string_view state) {
  const std::string locale = EffectiveWidgetLocale(settings);
  for (const StatusText& row : kStatusTexts) {
    if (row.state != state) continue;
    // The table row only shows that the state is known; the text comes from the setting, so a
    // message the owner wrote is used.
    if (state == "offline") return PickWidgetLocalizedText(settings, "offline_message");
    return std::string(locale == "en" ? row.en : row.zh);
  }
  return "";
}

std::vector<std::string> ParseAllowedDomains(std::string_view text) {
  std::vector<std::string> patterns;
  const std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return patterns;

  if (auto parsed = json::Parse(trimmed); parsed.ok()) {
    if (parsed->is_null()) return patterns;
    // An empty array passes this test and gives an empty list, which HostAllowed reads as "every
    // host".
    const bool strings = parsed->is_array() && std::all_of(parsed->begin(), parsed->end(), [](const auto& item) {
                           return item.is_string() || item.is_null();
                         });
    if (strings) {
      for (const auto& item : *parsed) {
        // A null item becomes a blank pattern instead of being dropped. This keeps [null] from
        // turning into an empty list: HostAllowed skips the blank entry and refuses every host.
        patterns.push_back(item.is_string() ? item.get<std::string>() : std::string());
      }
      return patterns;
    }
  }

  // Text that is not JSON lands here, and so does JSON of another shape: [1] becomes the single
  // pattern "[1]".
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view line = text::TrimSpace(trimmed.substr(start, end - start));
    if (!line.empty()) patterns.emplace_back(line);
    // Steps past the line break. For "a.b\n\nc.d" start goes 0, 4, 5 and then 9, which is beyond
    // the size of 8 and ends the loop; the empty middle line adds nothing.
    start = end + 1;
  }
  return patterns;
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  const std::string h = text::AsciiLower(text::TrimSpace(host));
  for (const std::string& raw : patterns) {
    const std::string p = text::AsciiLower(text::TrimSpace(raw));
    if (p.empty()) continue;
    if (p.size() > 2 && p.starts_with("*.")) {
      // Keeping the dot makes the match stop at a label border: "*.shop.test" allows
      // "my.shop.test" and "shop.test" but not "myshop.test". A host with a port needs a pattern
      // that names the port.
      const std::string_view dot_domain = std::string_view(p).substr(1);  // ".domain"
      if (h.ends_with(dot_domain) || h == dot_domain.substr(1)) return true;
    }
    if (h == p) return true;
  }
  // A list holding only blank patterns also ends here, so it refuses every host, unlike an empty
  // list.
  return false;
}

std::string GenerateVisitorToken() { return RandomHexOrAbort(16, "widget", "a visitor token"); }

std::string MaskIP(std::string_view ip) {
  const std::string_view t = text::TrimSpace(ip);
  if (t.empty()) return "";
  // The colon test leaves IPv6 forms with an embedded dotted part whole. The parts are not checked
  // to be numbers; three dots are enough. For "a.b.c.d" first is 1 and second is 3, which leaves
  // "a.b" before the mask.
  if (t.find(':') == std::string_view::npos && std::count(t.begin(), t.end(), '.') == 3) {
    const std::size_t first = t.find('.');
    const std::size_t second = t.find('.', first + 1);
    return std::string(t.substr(0, second)) + ".*.*";
  }
  return std::string(t);
}

}  // namespace quendal
