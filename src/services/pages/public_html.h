// The cleaner of HTML that the administrator writes for public pages
// (announcements, page bodies, compliance notices). It removes what would
// run or load on its own: script, iframe, object, embed, form, link, meta
// and base elements, inline event attributes, and javascript: addresses in
// href and src. It is a tidy-up of trusted authors' markup, not a boundary
// against hostile input.
//
// Pure function; safe from any thread (the patterns are compiled once).
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// The cleaned HTML, trimmed.
std::string SanitizePublicPageHTML(std::string_view html);

}  // namespace quendal
