/*
 * Turns a visitor's country, region, city and country code into a label for people, in English or
 * Chinese. The language code picks the branch: whatever PreferEnglish rejects, an empty code
 * included, is labelled in Chinese. Both branches ask SpecialLabel first, whose LOCAL and PRIVATE
 * codes replace the whole label. A full label then joins the remaining parts from country to city,
 * while the short form gives a single part. English parts are translated through two constant
 * tables, the country by its code first and places by their Chinese name; Chinese parts are used
 * as given.
 */
#include "services/visitors/geo_label.h"

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// Written between the parts by Join and searched for again by FormatGeoShortLang, so both must use
// this one constant. The middle dot takes 2 bytes in UTF-8, which makes the separator 4 bytes
// long, not 3.
constexpr std::string_view kSeparator = " · ";

using NameTable = std::unordered_map<std::string_view, std::string_view>;

// English country names by ISO 3166-1 alpha-2 code.
const NameTable& CountryNamesEN() {
  // Built on the first call and shared afterwards; the language guarantees a single build even
  // when several threads arrive together. Keys and values are views of string literals and stay
  // valid for the whole run, whereas an entry made from a temporary string would dangle. The
  // lookup is exact and the keys are upper case, so "de" finds nothing until UpperCode has made it
  // "DE".
  static const NameTable kTable = {
      {"AD", "Andorra"},
      {"AE", "United Arab Emirates"},
      {"AF", "Afghanistan"},
      {"AG", "Antigua and Barbuda"},
      {"AI", "Anguilla"},
      {"AL", "Albania"},
      {"AM", "Armenia"},
      {"AO", "Angola"},
      {"AQ", "Antarctica"},
      {"AR", "Argentina"},
      {"AS", "American Samoa"},
      {"AT", "Austria"},
      {"AU", "Australia"},
      {"AW", "Aruba"},
      {"AX", "Åland Islands"},
      {"AZ", "Azerbaijan"},
      {"BA", "Bosnia and Herzegovina"},
      {"BB", "Barbados"},
      {"BD", "Bangladesh"},
      {"BE", "Belgium"},
      {"BF", "Burkina Faso"},
      {"BG", "Bulgaria"},
      {"BH", "Bahrain"},
      {"BI", "Burundi"},
      {"BJ", "Benin"},
      {"BL", "Saint Barthélemy"},
      {"BM", "Bermuda"},
      {"BN", "Brunei"},
      {"BO", "Bolivia"},
      {"BQ", "Caribbean Netherlands"},
      {"BR", "Brazil"},
      {"BS", "Bahamas"},
      {"BT", "Bhutan"},
      {"BV", "Bouvet Island"},
      {"BW", "Botswana"},
      {"BY", "Belarus"},
      {"BZ", "Belize"},
      {"CA", "Canada"},
      {"CC", "Cocos Islands"},
      {"CD", "Congo (DRC)"},
      {"CF", "Central African Republic"},
      {"CG", "Congo"},
      {"CH", "Switzerland"},
      {"CI", "Côte d'Ivoire"},
      {"CK", "Cook Islands"},
      {"CL", "Chile"},
      {"CM", "Cameroon"},
      {"CN", "China"},
      {"CO", "Colombia"},
      {"CR", "Costa Rica"},
      {"CU", "Cuba"},
      {"CV", "Cabo Verde"},
      {"CW", "Curaçao"},
      {"CX", "Christmas Island"},
      {"CY", "Cyprus"},
      {"CZ", "Czechia"},
      {"DE", "Germany"},
      {"DJ", "Djibouti"},
      {"DK", "Denmark"},
      {"DM", "Dominica"},
      {"DO", "Dominican Republic"},
      {"DZ", "Algeria"},
      {"EC", "Ecuador"},
      {"EE", "Estonia"},
      {"EG", "Egypt"},
      {"EH", "Western Sahara"},
      {"ER", "Eritrea"},
      {"ES", "Spain"},
      {"ET", "Ethiopia"},
      {"FI", "Finland"},
      {"FJ", "Fiji"},
      {"FK", "Falkland Islands"},
      {"FM", "Micronesia"},
      {"FO", "Faroe Islands"},
      {"FR", "France"},
      {"GA", "Gabon"},
      {"GB", "United Kingdom"},
      {"GD", "Grenada"},
      {"GE", "Georgia"},
      {"GF", "French Guiana"},
      {"GG", "Guernsey"},
      {"GH", "Ghana"},
      {"GI", "Gibraltar"},
      {"GL", "Greenland"},
      {"GM", "Gambia"},
      {"GN", "Guinea"},
      {"GP", "Guadeloupe"},
      {"GQ", "Equatorial Guinea"},
      {"GR", "Greece"},
      {"GS", "South Georgia"},
      {"GT", "Guatemala"},
      {"GU", "Guam"},
      {"GW", "Guinea-Bissau"},
      {"GY", "Guyana"},
      {"HK", "Hong Kong"},
      {"HM", "Heard Island"},
      {"HN", "Honduras"},
      {"HR", "Croatia"},
      {"HT", "Haiti"},
      {"HU", "Hungary"},
      {"ID", "Indonesia"},
      {"IE", "Ireland"},
      {"IL", "Israel"},
      {"IM", "Isle of Man"},
      {"IN", "India"},
      {"IO", "British Indian Ocean Territory"},
      {"IQ", "Iraq"},
      {"IR", "Iran"},
      {"IS", "Iceland"},
      {"IT", "Italy"},
      {"JE", "Jersey"},
      {"JM", "Jamaica"},
      {"JO", "Jordan"},
      {"JP", "Japan"},
      {"KE", "Kenya"},
      {"KG", "Kyrgyzstan"},
      {"KH", "Cambodia"},
      {"KI", "Kiribati"},
      {"KM", "Comoros"},
      {"KN", "Saint Kitts and Nevis"},
      {"KP", "North Korea"},
      {"KR", "South Korea"},
      {"KW", "Kuwait"},
      {"KY", "Cayman Islands"},
      {"KZ", "Kazakhstan"},
      {"LA", "Laos"},
      {"LB", "Lebanon"},
      {"LC", "Saint Lucia"},
      {"LI", "Liechtenstein"},
      {"LK", "Sri Lanka"},
      {"LR", "Liberia"},
      {"LS", "Lesotho"},
      {"LT", "Lithuania"},
      {"LU", "Luxembourg"},
      {"LV", "Latvia"},
      {"LY", "Libya"},
      {"MA", "Morocco"},
      {"MC", "Monaco"},
      {"MD", "Moldova"},
      {"ME", "Montenegro"},
      {"MF", "Saint Martin"},
      {"MG", "Madagascar"},
      {"MH", "Marshall Islands"},
      {"MK", "North Macedonia"},
      {"ML", "Mali"},
      {"MM", "Myanmar"},
      {"MN", "Mongolia"},
      {"MO", "Macao"},
      {"MP", "Northern Mariana Islands"},
      {"MQ", "Martinique"},
      {"MR", "Mauritania"},
      {"MS", "Montserrat"},
      {"MT", "Malta"},
      {"MU", "Mauritius"},
      {"MV", "Maldives"},
      {"MW", "Malawi"},
      {"MX", "Mexico"},
      {"MY", "Malaysia"},
      {"MZ", "Mozambique"},
      {"NA", "Namibia"},
      {"NC", "New Caledonia"},
      {"NE", "Niger"},
      {"NF", "Norfolk Island"},
      {"NG", "Nigeria"},
      {"NI", "Nicaragua"},
      {"NL", "Netherlands"},
      {"NO", "Norway"},
      {"NP", "Nepal"},
      {"NR", "Nauru"},
      {"NU", "Niue"},
      {"NZ", "New Zealand"},
      {"OM", "Oman"},
      {"PA", "Panama"},
      {"PE", "Peru"},
      {"PF", "French Polynesia"},
      {"PG", "Papua New Guinea"},
      {"PH", "Philippines"},
      {"PK", "Pakistan"},
      {"PL", "Poland"},
      {"PM", "Saint Pierre and Miquelon"},
      {"PN", "Pitcairn Islands"},
      {"PR", "Puerto Rico"},
      {"PS", "Palestine"},
      {"PT", "Portugal"},
      {"PW", "Palau"},
      {"PY", "Paraguay"},
      {"QA", "Qatar"},
      {"RE", "Réunion"},
      {"RO", "Romania"},
      {"RS", "Serbia"},
      {"RU", "Russia"},
      {"RW", "Rwanda"},
      {"SA", "Saudi Arabia"},
      {"SB", "Solomon Islands"},
      {"SC", "Seychelles"},
      {"SD", "Sudan"},
      {"SE", "Sweden"},
      {"SG", "Singapore"},
      {"SH", "Saint Helena"},
      {"SI", "Slovenia"},
      {"SJ", "Svalbard and Jan Mayen"},
      {"SK", "Slovakia"},
      {"SL", "Sierra Leone"},
      {"SM", "San Marino"},
      {"SN", "Senegal"},
      {"SO", "Somalia"},
      {"SR", "Suriname"},
      {"SS", "South Sudan"},
      {"ST", "São Tomé and Príncipe"},
      {"SV", "El Salvador"},
      {"SX", "Sint Maarten"},
      {"SY", "Syria"},
      {"SZ", "Eswatini"},
      {"TC", "Turks and Caicos Islands"},
      {"TD", "Chad"},
      {"TF", "French Southern Territories"},
      {"TG", "Togo"},
      {"TH", "Thailand"},
      {"TJ", "Tajikistan"},
      {"TK", "Tokelau"},
      {"TL", "Timor-Leste"},
      {"TM", "Turkmenistan"},
      {"TN", "Tunisia"},
      {"TO", "Tonga"},
      {"TR", "Türkiye"},
      {"TT", "Trinidad and Tobago"},
      {"TV", "Tuvalu"},
      {"TW", "Taiwan"},
      {"TZ", "Tanzania"},
      {"UA", "Ukraine"},
      {"UG", "Uganda"},
      {"UM", "U.S. Outlying Islands"},
      {"US", "United States"},
      {"UY", "Uruguay"},
      {"UZ", "Uzbekistan"},
      {"VA", "Vatican City"},
      {"VC", "Saint Vincent and the Grenadines"},
      {"VE", "Venezuela"},
      {"VG", "British Virgin Islands"},
      {"VI", "U.S. Virgin Islands"},
      {"VN", "Vietnam"},
      {"VU", "Vanuatu"},
      {"WF", "Wallis and Futuna"},
      {"WS", "Samoa"},
      {"YE", "Yemen"},
      {"YT", "Mayotte"},
      {"ZA", "South Africa"},
      {"ZM", "Zambia"},
      {"ZW", "Zimbabwe"},
  };
  return kTable;
}

// English names of Chinese place names, short and in full form.
const NameTable& PlaceNamesEN() {
  // Places such as 广东 and 广东省 are listed in both forms, so either is found by the first lookup in
  // EnglishPlaceName. The short form matters beyond that: it is what remains once a suffix is cut,
  // so 吉林市, which is not listed, still becomes "Jilin" through 吉林. The map keeps one entry per
  // key, so a key listed twice with different names would silently lose one of them.
  static const NameTable kTable = {
      {"中国", "China"},
      {"中华人民共和国", "China"},
      {"本地", "Local"},
      {"内网", "Private network"},
      {"北京", "Beijing"},
      {"北京市", "Beijing"},
      {"天津", "Tianjin"},
      {"天津市", "Tianjin"},
      {"上海", "Shanghai"},
      {"上海市", "Shanghai"},
      {"重庆", "Chongqing"},
      {"重庆市", "Chongqing"},
      {"河北", "Hebei"},
      {"河北省", "Hebei"},
      {"山西", "Shanxi"},
      {"山西省", "Shanxi"},
      {"辽宁", "Liaoning"},
      {"辽宁省", "Liaoning"},
      {"吉林", "Jilin"},
      {"吉林省", "Jilin"},
      {"黑龙江", "Heilongjiang"},
      {"黑龙江省", "Heilongjiang"},
      {"江苏", "Jiangsu"},
      {"江苏省", "Jiangsu"},
      {"浙江", "Zhejiang"},
      {"浙江省", "Zhejiang"},
      {"安徽", "Anhui"},
      {"安徽省", "Anhui"},
      {"福建", "Fujian"},
      {"福建省", "Fujian"},
      {"江西", "Jiangxi"},
      {"江西省", "Jiangxi"},
      {"山东", "Shandong"},
      {"山东省", "Shandong"},
      {"河南", "Henan"},
      {"河南省", "Henan"},
      {"湖北", "Hubei"},
      {"湖北省", "Hubei"},
      {"湖南", "Hunan"},
      {"湖南省", "Hunan"},
      {"广东", "Guangdong"},
      {"广东省", "Guangdong"},
      {"海南", "Hainan"},
      {"海南省", "Hainan"},
      {"四川", "Sichuan"},
      {"四川省", "Sichuan"},
      {"贵州", "Guizhou"},
      {"贵州省", "Guizhou"},
      {"云南", "Yunnan"},
      {"云南省", "Yunnan"},
      {"陕西", "Shaanxi"},
      {"陕西省", "Shaanxi"},
      {"甘肃", "Gansu"},
      {"甘肃省", "Gansu"},
      {"青海", "Qinghai"},
      {"青海省", "Qinghai"},
      {"台湾", "Taiwan"},
      {"台湾省", "Taiwan"},
      {"内蒙古", "Inner Mongolia"},
      {"内蒙古自治区", "Inner Mongolia"},
      {"广西", "Guangxi"},
      {"广西壮族自治区", "Guangxi"},
      {"西藏", "Tibet"},
      {"西藏自治区", "Tibet"},
      {"宁夏", "Ningxia"},
      {"宁夏回族自治区", "Ningxia"},
      {"新疆", "Xinjiang"},
      {"新疆维吾尔自治区", "Xinjiang"},
      {"香港", "Hong Kong"},
      {"香港特别行政区", "Hong Kong"},
      {"澳门", "Macao"},
      {"澳门特别行政区", "Macao"},
      {"深圳", "Shenzhen"},
      {"深圳市", "Shenzhen"},
      {"广州", "Guangzhou"},
      {"广州市", "Guangzhou"},
      {"东莞", "Dongguan"},
      {"东莞市", "Dongguan"},
      {"佛山", "Foshan"},
      {"佛山市", "Foshan"},
      {"珠海", "Zhuhai"},
      {"珠海市", "Zhuhai"},
      {"中山", "Zhongshan"},
      {"中山市", "Zhongshan"},
      {"惠州", "Huizhou"},
      {"惠州市", "Huizhou"},
      {"汕头", "Shantou"},
      {"汕头市", "Shantou"},
      {"杭州", "Hangzhou"},
      {"杭州市", "Hangzhou"},
      {"宁波", "Ningbo"},
      {"宁波市", "Ningbo"},
      {"温州", "Wenzhou"},
      {"温州市", "Wenzhou"},
      {"南京", "Nanjing"},
      {"南京市", "Nanjing"},
      {"苏州", "Suzhou"},
      {"苏州市", "Suzhou"},
      {"无锡", "Wuxi"},
      {"无锡市", "Wuxi"},
      {"常州", "Changzhou"},
      {"常州市", "Changzhou"},
      {"厦门", "Xiamen"},
      {"厦门市", "Xiamen"},
      {"福州", "Fuzhou"},
      {"福州市", "Fuzhou"},
      {"泉州", "Quanzhou"},
      {"泉州市", "Quanzhou"},
      {"青岛", "Qingdao"},
      {"青岛市", "Qingdao"},
      {"济南", "Jinan"},
      {"济南市", "Jinan"},
      {"烟台", "Yantai"},
      {"烟台市", "Yantai"},
      {"郑州", "Zhengzhou"},
      {"郑州市", "Zhengzhou"},
      {"武汉", "Wuhan"},
      {"武汉市", "Wuhan"},
      {"长沙", "Changsha"},
      {"长沙市", "Changsha"},
      {"成都", "Chengdu"},
      {"成都市", "Chengdu"},
      {"西安", "Xi'an"},
      {"西安市", "Xi'an"},
      {"昆明", "Kunming"},
      {"昆明市", "Kunming"},
      {"贵阳", "Guiyang"},
      {"贵阳市", "Guiyang"},
      {"南宁", "Nanning"},
      {"南宁市", "Nanning"},
      {"海口", "Haikou"},
      {"海口市", "Haikou"},
      {"三亚", "Sanya"},
      {"三亚市", "Sanya"},
      {"大连", "Dalian"},
      {"大连市", "Dalian"},
      {"沈阳", "Shenyang"},
      {"沈阳市", "Shenyang"},
      {"哈尔滨", "Harbin"},
      {"哈尔滨市", "Harbin"},
      {"长春", "Changchun"},
      {"长春市", "Changchun"},
      {"石家庄", "Shijiazhuang"},
      {"石家庄市", "Shijiazhuang"},
      {"太原", "Taiyuan"},
      {"太原市", "Taiyuan"},
      {"呼和浩特", "Hohhot"},
      {"呼和浩特市", "Hohhot"},
      {"合肥", "Hefei"},
      {"合肥市", "Hefei"},
      {"南昌", "Nanchang"},
      {"南昌市", "Nanchang"},
      {"兰州", "Lanzhou"},
      {"兰州市", "Lanzhou"},
      {"西宁", "Xining"},
      {"西宁市", "Xining"},
      {"银川", "Yinchuan"},
      {"银川市", "Yinchuan"},
      {"乌鲁木齐", "Urumqi"},
      {"乌鲁木齐市", "Urumqi"},
      {"拉萨", "Lhasa"},
      {"拉萨市", "Lhasa"},
      {"台北", "Taipei"},
      {"台北市", "Taipei"},
  };
  return kTable;
}

// Administrative suffixes tried in this order when a full name is not in
// the table.
constexpr std::array<std::string_view, 9> kPlaceSuffixes = {"特别行政区", "维吾尔自治区", "壮族自治区", "回族自治区",
                                                            "自治区",     "省",           "市",         "地区",
                                                            "盟"};

// Brings a code to the form that the country table and SpecialLabel compare with: " hk" becomes
// "HK". Only a to z are changed, so no locale plays a part, and an empty code stays empty.
std::string UpperCode(std::string_view code) {
  std::string out(text::TrimSpace(code));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The label of the LOCAL and PRIVATE codes (any case, blanks around) in
// English or Chinese; "" for every other code.
std::string_view SpecialLabel(std::string_view country_code, bool english) {
  // The views returned below point to string literals and not into this local, so they remain
  // valid after the return. Callers read an empty view as "build the label from the parts", so a
  // special label must not be empty itself.
  const std::string code = UpperCode(country_code);
  if (code == "LOCAL") return english ? "Local" : "本地";
  if (code == "PRIVATE") return english ? "Private network" : "内网";
  return {};
}

// Brings the usual spellings of a language code to one form before the test: "en_US" becomes
// "en-us" and passes by its prefix, " EN" becomes "en" and passes by equality.
bool PreferEnglish(std::string_view language) {
  std::string code = text::AsciiLower(text::TrimSpace(language));
  for (char& c : code) {
    if (c == '_') c = '-';
  }
  // The hyphen belongs to the prefix: with "en" alone, a code such as "eng" would pass too.
  return code == "en" || code.starts_with("en-");
}

// Is given translated names, so 上海 and 上海市, both "Shanghai" by then, count as one place although
// their source texts differ.
bool SameEnglishName(std::string_view a, std::string_view b) {
  return text::EqualFoldAscii(text::TrimSpace(a), text::TrimSpace(b));
}

// The parts are only views, so the strings behind them have to live until this returns; the result
// owns its text. No parts give an empty string.
std::string Join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view part : parts) {
    // Goes in front of a part once something has been written, which leaves no separator at either
    // end. This holds because both callers leave empty parts out.
    if (!out.empty()) out += kSeparator;
    out += part;
  }
  return out;
}

// The code comes before the name because it does not depend on the language the name is written
// in: "DE" gives "Germany" for 德国 and for Deutschland alike. Without a code, 德国 is not in the
// place table either and comes back as it is.
std::string EnglishCountryName(std::string_view country, std::string_view country_code) {
  const std::string code = UpperCode(country_code);
  // "0" is treated like an empty code. A code that the table does not know is no failure: it also
  // falls through to the name.
  if (!code.empty() && code != "0") {
    const NameTable& names = CountryNamesEN();
    if (auto it = names.find(code); it != names.end()) return std::string(it->second);
  }
  if (std::string name = EnglishPlaceName(country); !name.empty()) return name;
  return std::string(text::TrimSpace(country));
}

// Works on the texts as they come, neither translated nor trimmed. 中国, 上海 and 上海 give "中国 · 上海".
std::string ChineseLabel(std::string_view country, std::string_view region, std::string_view city,
                         std::string_view code) {
  // Decided before the parts are looked at, so country, region and city texts that come with such
  // a code do not show.
  if (const std::string_view special = SpecialLabel(code, false); !special.empty()) return std::string(special);
  std::vector<std::string_view> parts;
  if (!country.empty()) parts.push_back(country);
  // The comparison is exact, byte for byte: 上海 and 上海市 count as different here, while the English
  // branch shows them as one.
  if (!region.empty() && region != country) parts.push_back(region);
  if (!city.empty() && city != region) parts.push_back(city);
  return Join(parts);
}

std::string EnglishLabel(std::string_view country, std::string_view region, std::string_view city,
                         std::string_view code) {
  if (const std::string_view special = SpecialLabel(code, true); !special.empty()) return std::string(special);
  // These three strings own the text that `parts` refers to, so they have to stay in scope until
  // Join has copied it.
  const std::string c = EnglishCountryName(country, code);
  const std::string r = EnglishPlaceName(region);
  const std::string t = EnglishPlaceName(city);
  std::vector<std::string_view> parts;
  if (!c.empty()) parts.push_back(c);
  // Compared after translation: with code "CN" and 北京市 as both region and city, the region
  // "Beijing" is kept, the city repeats it, and the label is "China · Beijing".
  if (!r.empty() && !SameEnglishName(r, c)) parts.push_back(r);
  // The city is compared with the country as well, because the region between them may be empty.
  // Code "SG" with no region and the city "Singapore" gives just "Singapore".
  if (!t.empty() && !SameEnglishName(t, r) && !SameEnglishName(t, c)) parts.push_back(t);
  return Join(parts);
}

}  // namespace

// Both counts are of distinct keys, and asking for one builds its table if nothing has used it
// yet.
std::size_t CountryNamesENCount() { return CountryNamesEN().size(); }
std::size_t PlaceNamesENCount() { return PlaceNamesEN().size(); }

// Tries the exact name, then the name without its administrative suffix, and at last gives back
// the trimmed input, so an unknown place still shows. A name already in English, such as "Berlin",
// passes through in that way. An empty result therefore means that there was no name, and
// EnglishLabel drops the part.
std::string EnglishPlaceName(std::string_view name) {
  name = text::TrimSpace(name);
  // "0" counts as a missing name, just as it counts as a missing code in EnglishCountryName.
  if (name.empty() || name == "0") return {};
  const NameTable& names = PlaceNamesEN();
  if (auto it = names.find(name); it != names.end()) return std::string(it->second);
  // A suffix that fits but leaves an unknown name does not end the search; the remaining suffixes
  // are still tried.
  for (std::string_view suffix : kPlaceSuffixes) {
    // The size test keeps a name that is nothing but a suffix, such as 市, from being cut to
    // nothing. Sizes are in bytes: 北京地区 has 12 and 地区 has 6, which leaves the 6 bytes of 北京 and so
    // "Beijing". As a suffix consists of whole characters, the cut cannot split one.
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      if (auto it = names.find(name.substr(0, name.size() - suffix.size())); it != names.end()) {
        return std::string(it->second);
      }
    }
  }
  return std::string(name);
}

// For 中国, 广东省, 深圳市 and "CN", the language "en" gives "China · Guangdong · Shenzhen" and "zh" gives
// "中国 · 广东省 · 深圳市". The provider argument has no effect on the label.
std::string FormatGeoLabelLang(std::string_view language, std::string_view country, std::string_view region,
                               std::string_view city, std::string_view /*isp*/, std::string_view country_code) {
  if (PreferEnglish(language)) return EnglishLabel(country, region, city, country_code);
  return ChineseLabel(country, region, city, country_code);
}

// Gives the most specific part alone. The English side cuts it from the full label, so
// translation, missing values and repeats are settled in EnglishLabel only; the Chinese side picks
// the part directly.
std::string FormatGeoShortLang(std::string_view language, std::string_view country, std::string_view region,
                               std::string_view city, std::string_view /*isp*/, std::string_view country_code) {
  if (PreferEnglish(language)) {
    const std::string label = EnglishLabel(country, region, city, country_code);
    // In "China · Guangdong · Shenzhen" the last separator starts at byte 18, and 18 + 4 = 22 is
    // where "Shenzhen" begins.
    const std::size_t last = label.rfind(kSeparator);
    // A label of one part, such as "Local", has no separator and is returned whole. Without this
    // test, npos + 4 would wrap round to 3 and leave "al".
    return last == std::string::npos ? label : label.substr(last + kSeparator.size());
  }
  // Needed again here because this path does not go through ChineseLabel.
  if (const std::string_view special = SpecialLabel(country_code, false); !special.empty()) return std::string(special);
  // From the narrowest part to the widest; when all three are empty, the result is empty too.
  if (!city.empty()) return std::string(city);
  if (!region.empty()) return std::string(region);
  return std::string(country);
}

}  // namespace quendal
