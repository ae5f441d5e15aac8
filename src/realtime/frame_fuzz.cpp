// libFuzzer target: frames as they arrive from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "realtime/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::realtime::detail;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = decode(text);
  if (!m.ok()) return 0;
  (void)replyStatus(m->Payload.text);
  auto b = decodeBroadcast(m->Payload.text);
  (void)b;
  // What we read, written again, reads the same.
  if (!m->Payload.empty()) {
    auto again = decode(encode(*m));
    if (!again.ok() || again->Topic != m->Topic || again->Event != m->Event ||
        again->Payload.text != m->Payload.text || again->Ref != m->Ref ||
        again->JoinRef != m->JoinRef) {
      __builtin_trap();
    }
  }
  return 0;
}
