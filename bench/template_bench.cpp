// Rendering a typical page: a layout with a head and header include, a table
// of 50 rows with attributes and URLs, and a script block with JSON data.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.h"
#include "platform/template/template_set.h"

namespace {

using quendal::Error;
using quendal::Result;
using quendal::tmpl::FunctionTable;
using quendal::tmpl::Set;
using quendal::tmpl::SourceFile;
using quendal::tmpl::Value;
using quendal::tmpl::ValueMap;

// The functions the templates call by name. Each gets its evaluated arguments as a span and gives
// a Value or an Error.
FunctionTable Functions() {
  FunctionTable f;
  f["T"] = [](std::span<const Value> a) -> Result<Value> {
    // Static, so the map is built on the first call and later calls pay only for the lookup.
    static const std::map<std::string, std::string, std::less<>> kTexts = {
        {"nav.home", "Home"}, {"nav.sites", "Sites"}, {"table.name", "Name"}, {"table.email", "E-mail"},
        {"table.site", "Site"}, {"table.open", "Open"}, {"footer.rights", "All rights reserved"}};
    // StringPtr is tested for null below, so a missing argument and one without a string end in
    // the same error.
    const std::string* key = a.empty() ? nullptr : a[0].StringPtr();
    if (key == nullptr) return Error{"T: want a key"};
    auto it = kTexts.find(*key);
    // An unknown key comes out as its own text: T("nav.help") would give "nav.help" rather than
    // fail the render.
    return Value(it == kTexts.end() ? *key : it->second);
  };
  // The suffix is fixed, so the output is the same on every run: "/static/app.css" becomes
  // "/static/app.css?v=1712345678".
  f["asset"] = [](std::span<const Value> a) -> Result<Value> { return Value(a[0].Text() + "?v=1712345678"); };
  f["json"] = [](std::span<const Value> a) -> Result<Value> {
    const nlohmann::json* j = a.empty() ? nullptr : a[0].Json();
    // A value that already holds JSON is dumped as it stands; another is converted first. The
    // result is wrapped as a Script value because the page places it inside a script block.
    return Value::Script(j != nullptr ? quendal::json::Dump(*j) : quendal::json::Dump(a[0].ToJson()));
  };
  f["dict"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() % 2 != 0) return Error{"dict: even args required"};
    ValueMap m;
    for (std::size_t i = 0; i < a.size(); i += 2) m.insert_or_assign(a[i].Text(), a[i + 1]);
    return Value::Map(std::move(m));
  };
  return f;
}

// The page is entered through user/sessions.html, which defines the block "content" and then
// includes the layout. The layout in turn includes the header and that block, so "content" is a
// defined name and not an entry of this list.
std::vector<SourceFile> Files() {
  // The raw strings need the delimiter T: the onclick attribute in the sessions template contains
  // a closing parenthesis followed by a quote, which would end a plain raw string early.
  return {
      {"user/layout.html", R"T(<!DOCTYPE html>
<html lang="{{ HTMLLang }}">
<head>
  <meta charset="utf-8">
  <title>{{ Title }} - {{ SiteName }}</title>
  <meta name="description" content="{{ Description }}">
  <link rel="icon" href="{{ FaviconHref }}" type="{{ FaviconType }}">
  <link rel="stylesheet" href="{{ asset("/static/app.css") }}">
  {{ CustomHeadHTML }}
</head>
<body class="page-{{ CurrentPage }}">
{% include "user/header.html" %}
<main>{% include "content" %}</main>
<footer>&copy; {{ Year }} {{ BrandTeam }} &middot; {{ T("footer.rights") }}</footer>
</body>
</html>
)T"},
      {"user/header.html", R"T(<header>
  <a class="logo" href="/"><img src="{{ LogoURL }}" alt="{{ SiteName }}"></a>
  <nav>
    <a href="/user/dashboard"{% if CurrentPage == "dashboard" %} class="active"{% endif %}>{{ T("nav.home") }}</a>
    <a href="/user/sites"{% if CurrentPage == "sites" %} class="active"{% endif %}>{{ T("nav.sites") }}</a>
  </nav>
  {% if User %}<span class="user" title="{{ User.Email }}">{{ User.Username }}</span>{% endif %}
</header>
)T"},
      {"user/sessions.html", R"T({% define "content" %}
<table class="table">
  <thead><tr><th>#</th><th>{{ T("table.name") }}</th><th>{{ T("table.email") }}</th><th>{{ T("table.site") }}</th><th></th></tr></thead>
  <tbody>
  {%- for r in Data.Rows %}
    <tr id="row-{{ r.ID }}" class="{% if r.Status == "open" %}open{% else %}closed{% endif %} status-{{ r.Status }}" data-id="{{ r.ID }}">
      <td>{{ loop.index }}</td>
      <td><a href="/user/session/{{ r.ID }}?tab=chat&amp;q={{ r.Name }}">{{ r.Name }}</a></td>
      <td><a href="mailto:{{ r.Email }}">{{ r.Email }}</a></td>
      <td><a href="{{ r.SiteURL }}" rel="noopener" target="_blank">{{ r.SiteURL }}</a></td>
      <td><button type="button" onclick="openSession({{ r.ID }}, '{{ r.Name }}')">{{ T("table.open") }}</button></td>
    </tr>
  {%- else %}
    <tr><td colspan="5">-</td></tr>
  {%- endfor %}
  </tbody>
</table>
<script>
  window.PAGE = {{ json(Data.Config) }};
  var siteURL = "{{ Data.SiteURL }}";
  var count = {{ Data.Count }};
</script>
{% enddefine %}{% include "user/layout.html" %})T"},
  };
}

// The data has to match the names used in Files(). CurrentPage is "sessions", so neither
// comparison in the header's navigation holds and no link gets the active class.
nlohmann::json PageData() {
  nlohmann::json rows = nlohmann::json::array();
  // IDs run from 1000 to 1049. Every third row from the first is open, 17 of the 50, so both
  // branches of the status test are rendered. The names and URLs contain <, > and &, which gives
  // HTML escaping work to do.
  for (int i = 0; i < 50; ++i) {
    rows.push_back({{"ID", 1000 + i},
                    {"Name", "Visitor <" + std::to_string(i) + "> & co"},
                    {"Email", "visitor" + std::to_string(i) + "@example.com"},
                    {"SiteURL", "https://site" + std::to_string(i) + ".example.com/path?a=1&b=2"},
                    {"Status", i % 3 == 0 ? "open" : "closed"}});
  }
  // nlohmann::json makes an object of a braced list only when each element is a pair that starts
  // with a string, so "features" becomes an array and "labels" an object. The "close" label holds
  // a closing script tag, which would end the page's script element if written there raw.
  nlohmann::json config = {{"locale", "en"}, {"pollMs", 3000}, {"features", {"chat", "leads", "stats"}},
                           {"labels", {{"send", "Send"}, {"close", "Close </script>"}}}};
  return {{"Title", "Sessions"},
          {"SiteName", "Quendal"},
          {"HTMLLang", "en"},
          {"Description", "Live chat \"support\""},
          {"FaviconHref", "/favicon.ico"},
          {"FaviconType", "image/x-icon"},
          {"CurrentPage", "sessions"},
          {"Year", 2024},
          {"BrandTeam", "Brenholt"},
          {"LogoURL", "/static/logo.png"},
          {"User", {{"UserID", 7}, {"Username", "ann"}, {"Email", "ann@example.com"}, {"IsAdmin", false}}},
          {"Data", {{"Rows", rows}, {"Config", config}, {"SiteURL", "https://chat.example.com"}, {"Count", 50}}}};
}

}  // namespace

// Times rendering alone: the set is parsed and the data built before the loop, and both are reused
// by every iteration.
static void BM_RenderSessionsPage(benchmark::State& state) {
  auto set = Set::Parse(Files(), Functions());
  if (!set) {
    state.SkipWithError(set.error().message.c_str());
    return;
  }
  const nlohmann::json data = PageData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = (*set)->Render("user/sessions.html", data);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    // The input never changes, so the size of the last page stands for all of them in the totals
    // below.
    bytes = page->size();
    benchmark::DoNotOptimize(page->data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  // Total bytes over the run, from which the library derives a rate: 1000 iterations of a
  // 20000-byte page count as 20000000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderSessionsPage);

// Times parsing all the templates. The sources are built once outside the loop, but Functions() is
// called inside it, so building the function table is part of the measured time.
static void BM_ParseSet(benchmark::State& state) {
  const std::vector<SourceFile> files = Files();
  for (auto _ : state) {
    auto set = Set::Parse(files, Functions());
    benchmark::DoNotOptimize(set.ok());
  }
}
BENCHMARK(BM_ParseSet);

BENCHMARK_MAIN();
