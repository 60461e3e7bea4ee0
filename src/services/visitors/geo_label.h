// Place labels of visitor addresses, made from the stored country, region,
// city and country code in the installation's default language.
//
// Chinese (every language but English):
//   full:  code LOCAL gives "本地", PRIVATE gives "内网"; otherwise the
//          country, the region when it differs from the country and the
//          city when it differs from the region (byte for byte), joined
//          with " · ";
//   short: LOCAL / PRIVATE as above, else the city, else the region, else
//          the country.
// English ("en" and "en-…", any case, "_" read as "-"):
//   full:  code LOCAL gives "Local", PRIVATE gives "Private network";
//          otherwise the country's English name (by its code, else by its
//          Chinese name), then the region and the city by their English
//          place names, a part left out when it equals an earlier one
//          (blanks around and letter case ignored), joined with " · ";
//   short: the last part of the full label.
// A place name that no table holds is shown as it is. The ISP is never used.
//
// The tables are built once and only read: every function is safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendal {

// The full label of a place in `language`.
std::string FormatGeoLabelLang(std::string_view language, std::string_view country, std::string_view region,
                               std::string_view city, std::string_view isp, std::string_view country_code);

// The short label of a place in `language`, with the same arguments.
std::string FormatGeoShortLang(std::string_view language, std::string_view country, std::string_view region,
                               std::string_view city, std::string_view isp, std::string_view country_code);

// The English name of a Chinese place name: the table's entry, else the
// entry of the name without its administrative suffix (省, 市, 自治区, …),
// else the trimmed name itself; "" for a blank name or "0".
std::string EnglishPlaceName(std::string_view name);

// The sizes of the two name tables.
std::size_t CountryNamesENCount();
std::size_t PlaceNamesENCount();

}  // namespace quendal
