// Remote URLs of any shape: a name, when given, is always owner/name of allowed characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "repos/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string name = orvel::repos::detail::githubName(in);
  if (name.empty()) return 0;
  std::size_t slashes = 0;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '/';
    if (!ok) __builtin_trap();
    if (c == '/') slashes++;
  }
  if (slashes != 1 || name.size() > 201) __builtin_trap();
  return 0;
}
