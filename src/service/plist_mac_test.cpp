#include "service/plist_mac.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/skip.h"
#include "service/env.h"
#include "service/test_util.h"

namespace orvel::service {
namespace {

using testing::TempDir;

std::string golden(const char* name) {
  return testing::readFile(std::string(ORVEL_SOURCE_DIR) + "/src/service/testdata/" + name);
}

const char* kLog = "/Users/ana/Library/Application Support/Orvel Agent/launchd.log";

TEST(Plist, MatchesGoldenFilesByteForByte) {
  EXPECT_EQ(Plist("/Users/ana/Library/Application Support/Orvel Agent/OrvelAgent", kLog),
            golden("terminal.plist"));
  EXPECT_EQ(AppPlist("/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent", kLog),
            golden("app.plist"));
}

TEST(Plist, EnvAppPlistUsesTheStateFolderLog) {
  Env env;
  env.Dir = "/Users/ana/Library/Application Support/Orvel Agent";
  EXPECT_EQ(env.AppPlist("/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent"),
            golden("app.plist"));
}

TEST(Escape, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {"markup", "a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"quotes", "\"it's\"", "&#34;it&#39;s&#34;"},
      {"tab, LF, CR", "a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"accents and emoji pass", "Bureau é \xF0\x9F\x98\x80", "Bureau é \xF0\x9F\x98\x80"},
      {"a real U+FFFD passes", fffd, fffd},
      {"control character",
       std::string("a\x01"
                   "b"),
       "a" + fffd + "b"},
      {"NUL", std::string("a\0b", 3), "a" + fffd + "b"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"truncated sequence: one per byte", "\xE2\x82", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"U+FFFE is outside XML", "\xEF\xBF\xBE", fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::escape(c.in), c.want) << c.name;
}

// Reads a property list with python3's plistlib and returns it as JSON.
nlohmann::json parseWithPlistlib(const std::string& path) {
  base::ProcessOptions o;
  o.argv = {"python3", "-c",
            "import json, plistlib, sys\n"
            "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
            path};
  base::ProcessResult r = base::RunProcess(base::Context::Background(), o);
  if (r.err) return nlohmann::json{{"error", r.err.message() + " " + r.output}};
  return nlohmann::json::parse(r.output, nullptr, false);
}

TEST(Plist, RealParserReadsBackEveryEscapedValue) {
  if (base::LookPath("python3").empty()) ORVEL_SKIP_MISSING() << "python3 not installed";
  TempDir tmp;
  const std::string program =
      "/Users/a&b/<x>/\"q\" it's\there\nand\rthere/Orvel Agent.app/"
      "Contents/MacOS/OrvelAgent é";
  const std::string log = "/Users/a&b/Orvel <Agent>/launchd.log";
  struct Case {
    const char* name;
    std::string text, bundleID, processType;
  };
  for (const Case& c :
       {Case{"app", detail::plist(program, log, "app.orvel.<&>"), "app.orvel.<&>", "Interactive"},
        Case{"terminal", Plist(program, log), "", "Background"}}) {
    testing::writeFile(tmp / "x.plist", c.text);
    nlohmann::json got = parseWithPlistlib(tmp / "x.plist");
    nlohmann::json want = {
        {"Label", "app.orvel.agent"},
        {"ProgramArguments", {program, "--background"}},
        {"RunAtLoad", true},
        {"KeepAlive", {{"SuccessfulExit", false}}},
        {"ThrottleInterval", 30},
        {"ProcessType", c.processType},
        {"StandardOutPath", log},
        {"StandardErrorPath", log},
        {"EnvironmentVariables", {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}},
    };
    if (!c.bundleID.empty()) want["AssociatedBundleIdentifiers"] = {c.bundleID};
    EXPECT_EQ(got, want) << c.name;
  }
}

}  // namespace
}  // namespace orvel::service
