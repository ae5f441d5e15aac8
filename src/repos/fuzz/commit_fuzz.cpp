// Commit objects of any shape: the parser and the display line never fail or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "repos/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = orvel::repos::detail::parseCommit(in);
  auto line = orvel::repos::detail::firstLine(c.message);
  if (line.size() > 200 * 4) __builtin_trap();
  if (c.committed) (void)orvel::repos::detail::formatTime(*c.committed);
  (void)orvel::repos::detail::claudeCommit(c.authorName, c.message);
  return 0;
}
