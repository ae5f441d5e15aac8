// Steam's key-value texts and executable paths from arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/detail.h"
#include "games/games.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace orvel::games;
  (void)ParseManifest(text);
  (void)ParseLibraryFolders(text);
  std::string low = detail::lower(text);
  // Lowering must keep the byte count, so that an offset found in the lowered text still points at
  // the same byte of the input; any difference aborts the run.
  if (low.size() != text.size()) __builtin_trap();
  static const Rules rules;
  (void)rules.Classify(text);
  return 0;
}
