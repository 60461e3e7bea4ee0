// Place labels of visitor addresses, made from the stored country, region,
// city and country code in the installation's default language.
//
// Chinese (every language but English):
//   full:  code LOCAL gives "本地", PRIVATE gives "内网"; otherwise the
//          country, the region when it differs from the country and the
//          city when it differs from the region, joined with " · ";
//   short: LOCAL / PRIVATE as above, else the city, else the region, else
//          the country.
// English ("en" and "en-…", any case, "_" read as "-"):
//   full:  code LOCAL gives "Local", PRIVATE gives "Private network";
//          otherwise country, region and city joined with " · ", a part
//          left out when it equals an earlier one (blanks around and letter
//          case ignored);
//   short: the last part of the full label.
// Place names are shown as stored: the English names of countries and
// Chinese places are not looked up here. The ISP is never used.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// The full label of a place in `language`.
std::string FormatGeoLabelLang(std::string_view language, std::string_view country, std::string_view region,
                               std::string_view city, std::string_view isp, std::string_view country_code);

// The short label of a place in `language`, with the same arguments.
std::string FormatGeoShortLang(std::string_view language, std::string_view country, std::string_view region,
                               std::string_view city, std::string_view isp, std::string_view country_code);

}  // namespace quendal
