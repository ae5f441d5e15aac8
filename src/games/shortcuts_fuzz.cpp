// Steam's binary shortcuts file from arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/games.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& s : orvel::games::ParseShortcuts(bytes)) {
    // Every entry has a name and an unsigned 32-bit id.
    if (s.Name.empty() || s.AppID <= 0 || s.AppID > 0xFFFFFFFFll) __builtin_trap();
  }
  return 0;
}
