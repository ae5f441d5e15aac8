// Configuration files of any shape: decoding either fails or gives sections that can be asked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "repos/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = orvel::repos::detail::parseConfig(in);
  if (!cfg.ok()) return 0;
  for (const auto& s : cfg->sections) {
    if (s.hasSubsection && s.subsection.empty()) continue;  // "[x.]" or [x ""]: not askable
    for (const auto& e : s.entries) {
      auto* got =
          orvel::repos::detail::lookup(*cfg, s.name, s.hasSubsection ? s.subsection : "", e.key);
      if (got == nullptr) __builtin_trap();
    }
  }
  return 0;
}
