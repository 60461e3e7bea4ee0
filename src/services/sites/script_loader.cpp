#include "services/sites/script_loader.h"

#include "services/sites/site_keys.h"

namespace quendal {

std::string ScriptLoaderFunctionJS(const ScriptLoaderOptions& options) {
  const std::string mark = options.marker_attribute.empty()
                               ? std::string()
                               : "s.setAttribute(" + JSStringLiteral(options.marker_attribute) + ",\"1\");";
  // Both paths build the element the same way: created, marked, then given
  // its text or address. The fetch path appends nothing until the text is
  // there; the src path removes its element on a timeout or a failure.
  return "function " + std::string(kScriptLoaderFunction) +
         "(u,m){"
         "if(w.fetch){var c=typeof AbortController!==\"undefined\"?new AbortController():null,"
         "t=c?setTimeout(function(){try{c.abort()}catch(e){}},m):0;"
         "w.fetch(u,c?{signal:c.signal,credentials:\"omit\"}:{credentials:\"omit\"})"
         ".then(function(r){if(!r.ok)throw new Error(\"HTTP \"+r.status);return r.text()})"
         ".then(function(x){clearTimeout(t);var s=d.createElement(\"script\");" +
         mark +
         "s.textContent=x;(d.head||d.documentElement).appendChild(s)})"
         ".catch(function(){clearTimeout(t)});return}"
         "var s=d.createElement(\"script\");" +
         mark +
         "s.async=true;s.src=u;"
         "function k(){s.onload=s.onerror=null;if(s.parentNode)s.parentNode.removeChild(s)}"
         "var t2=setTimeout(k,m);"
         "s.onload=function(){clearTimeout(t2)};"
         "s.onerror=function(){clearTimeout(t2);k()};"
         "(d.head||d.documentElement).appendChild(s)}";
}

std::string ScriptLoaderCallJS(std::string_view url, int timeout_ms) {
  return std::string(kScriptLoaderFunction) + "(" + JSStringLiteral(url) + "," + std::to_string(timeout_ms) + ")";
}

}  // namespace quendal
