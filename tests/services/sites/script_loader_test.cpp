// The shared script loader: what each kind of load leaves in the page, run
// under node against a stand-in window and document (script_loader_check.mjs),
// and the call's address written so that it cannot end the script.
#include "services/sites/script_loader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

namespace quendal {
namespace {

// Relative to the repository root; the test that uses it checks that it exists before starting
// node.
constexpr const char* kCheckScript = "tests/services/sites/script_loader_check.mjs";

// The check's output and whether it passed.
struct CheckRun {
  bool passed = false;
  std::string output;
};

// Hands the fixture over as a JSON file, named after the process so that parallel runs do not
// share it. If the pipe cannot be opened, the result stays "not passed" with no output.
CheckRun RunCheck(const nlohmann::json& fixture) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quendal-script-loader-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << fixture.dump();
  CheckRun run;
  FILE* pipe = ::popen(("node " + std::string(kCheckScript) + " '" + path.string() + "' 2>&1").c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    // The output is read to its end before pclose, which waits for node and gives its exit status;
    // zero means passed. The file is removed only after that.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.output.append(buf, n);
    run.passed = ::pclose(pipe) == 0;
  }
  std::filesystem::remove(path);
  return run;
}

TEST(ScriptLoader, LoadsOrLeavesNothingBehindOnEveryPath) {
  // Without node the test is skipped, not failed.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs node";
  ASSERT_TRUE(std::filesystem::exists(kCheckScript)) << "run from the repository root";
  const std::string url = "https://a.test/widget/x.js?v=7";
  struct Case {
    const char* name;
    std::string_view marker;
  };
  for (const Case& c : {Case{"unmarked", ""}, Case{"marked", "data-qd-test"}}) {
    // The address and the time limit are given twice, inside the call's text and as plain values,
    // so the check has something to compare the call with.
    const nlohmann::json fixture = {
        {"function", ScriptLoaderFunctionJS({.marker_attribute = c.marker})},
        {"call", ScriptLoaderCallJS(url, 1234)},
        {"url", url},
        {"timeout_ms", 1234},
        {"marker", std::string(c.marker)},
    };
    const CheckRun run = RunCheck(fixture);
    EXPECT_TRUE(run.passed) << c.name << "\n" << run.output;
  }
}

TEST(ScriptLoader, TheDeclarationIsOneLineAndTheAddressCannotEndTheScript) {
  const std::string declaration = ScriptLoaderFunctionJS({.marker_attribute = "data-qd-test"});
  EXPECT_TRUE(declaration.starts_with("function " + std::string(kScriptLoaderFunction) + "(u,m){")) << declaration;
  EXPECT_EQ(declaration.find('\n'), std::string::npos);

  const std::string call = ScriptLoaderCallJS("https://a.test/</script><b>\"\xe2\x80\xa8", 5);
  EXPECT_EQ(call, std::string(kScriptLoaderFunction) +
                      "(\"https://a.test/\\u003c/script\\u003e\\u003cb\\u003e\\\"\\u2028\",5)");
}

}  // namespace
}  // namespace quendal
