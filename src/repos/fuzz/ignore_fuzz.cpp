// Ignore files and paths of any shape: parsing and matching end, whatever the patterns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "repos/detail.h"

// The input is an ignore file, a NUL byte, then a path whose components are asked about.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::repos::detail;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  std::string_view file = in.substr(0, nul);
  std::string_view path = nul == std::string_view::npos ? "a/b" : in.substr(nul + 1);
  std::vector<std::string> comps;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) comps.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  for (bool fold : {false, true}) {
    ignoreRules rules = ignoreRules(fold).withPatterns(parseIgnore(file, {"base"}, fold));
    (void)rules.ignored(comps, false);
    (void)rules.ignored(comps, true);
    std::vector<std::string> under = {"base"};
    under.insert(under.end(), comps.begin(), comps.end());
    (void)rules.ignored(under, false);
  }
  (void)wildmatch(file, path);
  return 0;
}
