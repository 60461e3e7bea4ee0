// Language codes: where the packs live, how a code from outside is made into
// a pack code, and the lang attribute of a page.
//
// A code from outside (query, cookie, form, configuration) reaches the disk
// only when it is made of ASCII letters, digits, "-" and "_", so it can never
// name a directory outside the language directory.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// The directory of the packs: "language" (relative) until start-up sets the
// project root joined with "language". Safe to call from any thread.
void SetLanguageDir(std::string dir);
std::string LanguageDir();

// `code` trimmed and lower-cased (ASCII letters only).
std::string LowerTrimmedCode(std::string_view code);

// True when `code` is not empty and made only of ASCII letters, digits, "-"
// and "_".
bool IsLocaleCodeSafe(std::string_view code);

// The JSON test: the directory <language dir>/<code> holds, at any depth, an
// entry that is not a directory and whose extension is ".json" in any letter
// case. False without touching the disk for a code that is not safe, and for
// a directory that cannot be read.
bool LocaleDirHasJSON(std::string_view code);

// The pack code for a code: "cn", "zh", "zh-cn", "zh-hans" give "zh-cn"; "en",
// "en-gb", "en-us" give "en" (after trimming and lower-casing); any other
// code passing the JSON test is itself; anything else gives "".
std::string NormalizeLocale(std::string_view code);

// The value of a page's lang attribute: "en", "zh-CN", "pt-BR" for pt-br,
// other codes as they are.
std::string HTMLLangAttr(std::string_view code);

// "lang_" + code with every "-" written as "_": the key of a language's name
// in language menus.
std::string LocaleLabelKey(std::string_view code);

}  // namespace quendal
