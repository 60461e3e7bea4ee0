// The JavaScript that loads one script with a time limit, shared by the
// embed snippet owners paste into their pages (which loads the site's
// loader) and the site's loader (which loads the widget core).
//
// The emitted function, called as NAME(u,m) with the address `u` and the
// time limit `m` in milliseconds, loads `u` without credentials and runs it
// as a script element appended to the document's head (or root):
//   - with fetch: the text is fetched, aborted after `m` when the browser
//     has AbortController, and injected as the element's text;
//   - without fetch: the element takes `u` as its src, and is removed when
//     it has neither loaded nor failed after `m`, or when it fails.
// A failed or slow load leaves no element behind and throws nothing into
// the page; a script that ran stays. The text expects `w` (the window) and
// `d` (the document) in scope, and declares kScriptLoaderFunction there, so
// it belongs inside a function of (w,d).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// The name the emitted function is declared under.
inline constexpr std::string_view kScriptLoaderFunction = "qdLoadScript";

struct ScriptLoaderOptions {
  // An attribute set to "1" on the script element on both paths, so the
  // page can tell the element apart; empty for none.
  std::string_view marker_attribute;
};

// The declaration "function qdLoadScript(u,m){...}", on one line.
std::string ScriptLoaderFunctionJS(const ScriptLoaderOptions& options = {});

// The call of the declared function with `url` (written as a string literal
// that is safe inside an HTML script element) and `timeout_ms`.
std::string ScriptLoaderCallJS(std::string_view url, int timeout_ms);

}  // namespace quendal
