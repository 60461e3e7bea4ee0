// Display masks for personal data in lists (addresses, e-mail addresses,
// phone numbers, user names, page addresses), and the HTML element that
// carries a masked and a full value side by side for reveal on hover.
//
// Masks are for display only. Every mask trims its input, counts characters
// (Unicode code points) rather than bytes, never splits a character, and
// gives "" for blank input.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// The building block of the masks: the first `head` and last `tail`
// characters around "***" when head + tail is below the length; otherwise
// "*" for one character and the first character + "***" for more.
// Negative counts are taken as 0.
std::string PrivacyMaskKeepEnds(std::string_view text, int head, int tail);

// Length 1: "*"; 2: first + "***"; 3-4: first + "***" + last; 5 or more:
// first two + "***" + last.
std::string MaskText(std::string_view text);
// Same rule as MaskText.
std::string MaskUsername(std::string_view text);

// Local part to its first two characters + "***" (fewer when shorter), then
// "@" and MaskEmailDomain of the domain. Without an "@" inside the text
// (none, or only first or last): MaskText of the whole.
std::string MaskEmail(std::string_view text);

// The domain of an e-mail address: a single label keeps its first character
// + "***"; with several, all labels but the last keep two characters +
// "***" as one text, then "." and the last label. Blank: "***".
std::string MaskEmailDomain(std::string_view domain);

// Length 1: "*"; 2-4: first + "***"; 5-7: first two + "***" + last two;
// 8 or more: first three + "****" + last four.
std::string MaskPhone(std::string_view text);

// IPv6 (":" and no "."): first group ":" second group ":****". Four
// dot-separated parts: first ".***.***." last. Anything else: MaskText.
std::string MaskDisplayIP(std::string_view text);

// True for a dotted IPv4 text: exactly three dots and four non-empty parts
// of ASCII digits.
bool NetParseIPLite(std::string_view text);

// The host of a URL: blank "***"; "[...]" "[***]"; a dotted address
// MaskDisplayIP; otherwise every label but the last keeps two characters +
// "***", the last (the top-level domain) is kept.
std::string MaskURLHost(std::string_view host);

// A page address as "scheme://" (lower case, when given), the masked host,
// the port unchanged, and "/***" when it has a path, query or fragment,
// which are never shown. User information before an "@" in the authority
// is shown as "***@". No host: MaskText of the whole.
std::string MaskDisplayURL(std::string_view text);

// The mask of a kind, compared exactly: "ip", "url", "email", "phone",
// "username", anything else as "text".
std::string PrivacyMaskByKind(std::string_view kind, std::string_view value);

// "&", "'", "<", ">", '"' written as "&amp;", "&#39;", "&lt;", "&gt;",
// "&#34;".
std::string PrivacyEscapeHTML(std::string_view text);

// The privacy element of a value, ready to insert into a page (all its
// texts escaped here):
//   <span class="kx-privacy kx-privacy--KIND" data-privacy-kind="KIND"
//   tabindex="0" title="悬停显示完整"><span class="kx-privacy__mask">MASKED</span><span
//   class="kx-privacy__full">FULL</span></span>
// without white space between the tags. The kind is trimmed and lower-cased
// ("text" when blank), FULL is the trimmed value. A blank value gives "".
std::string PrivacyHTML(std::string_view kind, std::string_view value);

}  // namespace quendal
