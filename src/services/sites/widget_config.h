// A site's widget settings (the widget_config column), its allowed-domain
// list (allowed_domains), the widget's language and service-state texts,
// visitor tokens and the short IP mask of lists and templates.
//
// All functions are pure, never fail and may run on any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quendal {

// The 19 settings every parsed widget_config holds, with their defaults:
// primary_color "#2563eb", position "right", position_right/left/bottom
// "20px", position_panel_bottom "", widget_title "在线客服", welcome_message
// "您好，有什么可以帮您？", send_button_type "text", send_button_value "发送",
// launcher_button_type "icon", launcher_button_value "emoji-chat",
// offline_message "客服暂时离线，请留言", widget_locale "zh", powered_by true,
// prechat_enabled false, prechat_name true, prechat_email false,
// identity_verify "required".
const nlohmann::json& WidgetConfigDefaults();

// The stored widget_config text as an object with every default present.
// Blank text, invalid JSON and anything but a JSON object (null included)
// give exactly the defaults; a stored key keeps its value whatever its type,
// and keys unknown here are kept.
nlohmann::json WidgetConfigJSON(std::string_view text);

// A settings value printed as text: a string as it is, null as "", booleans
// as "true"/"false", numbers in decimal (shortest form), arrays and objects
// as compact JSON.
std::string WidgetValueText(const nlohmann::json& value);

// "zh" for cn, zh, zh-cn, zh_cn, zh-hans, zh_hans; "en" for en, en-us, en_us,
// en-gb, en_gb (trimmed, any letter case); "auto" for anything else.
std::string NormalizeWidgetLocale(std::string_view locale);

// The language of the texts the server picks for the widget: "en" when the
// settings' widget_locale normalises to "en", else "zh".
std::string EffectiveWidgetLocale(const nlohmann::json& settings);

// The text of the setting `key` in the widget's language: a stored value
// equal to the key's Chinese default (or empty) is shown in English in an
// "en" widget, a stored value equal to the English text is shown as the
// Chinese default in a "zh" widget, and any other stored text as written.
// Settings that are not an object count as the defaults.
std::string PickWidgetLocalizedText(const nlohmann::json& settings, std::string_view key);

// The widget's text for a service state ("queued", "active", "online",
// "offline") in the widget's language; for "offline" the site's
// offline_message (PickWidgetLocalizedText). Unknown states give "".
std::string WidgetStatusMessage(const nlohmann::json& settings, std::string_view state);

// The patterns of an allowed_domains text: a JSON array of strings as stored
// (JSON null: none), otherwise one trimmed pattern per non-blank line.
std::vector<std::string> ParseAllowedDomains(std::string_view text);

// True when `host` (an origin's host, with ":port" when it names one) is
// allowed by `patterns`: an empty list allows every host; otherwise a pattern
// allows the host equal to it, and "*.domain" also allows the domain itself
// and every host ending in ".domain". Comparison ignores ASCII letter case
// and blanks around host and patterns; blank patterns are skipped.
bool HostAllowed(std::string_view host, const std::vector<std::string>& patterns);

// A new visitor token: 16 bytes from the cryptographic random source as 32
// lower-case hex characters. A random source that fails is fatal: the
// process logs it and aborts rather than hand out a guessable token.
std::string GenerateVisitorToken();

// The short form of an address for lists: "a.b.c.d" becomes "a.b.*.*";
// anything else (IPv6 included) is returned trimmed; blank gives "".
std::string MaskIP(std::string_view ip);

}  // namespace quendal
