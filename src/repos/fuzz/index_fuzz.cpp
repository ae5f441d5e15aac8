// Index files of any shape: decoding fails cleanly or gives entries with non-empty paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "repos/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto idx = orvel::repos::detail::decodeIndex(in, 50000);
  if (!idx.ok()) return 0;
  for (const auto& e : idx->entries) {
    if (e.path.empty() || e.stage > 3) __builtin_trap();
  }
  return 0;
}
