// libFuzzer: command arguments through the whole dispatcher (with a fake system that acts on
// nothing), the settings file reader, and the small text parsers beside them.
#include <cstdint>
#include <string>

#include "remote/detail.h"
#include "remote/remote.h"
#include "remote/settings.h"
#include "remote/testutil.h"
#include "remote/wol.h"

namespace {

using namespace orvel;

// Builds a Remote whose sleep and wake return at once, so an input costs no waiting and sends no
// packets. The directory is static because the settings file must outlast this call; its
// construction ends before that of the caller's static r, so it is destroyed after it.
std::shared_ptr<remote::Remote> makeRemote() {
  static remote::testing::TempDir dir;
  auto file = std::make_shared<remote::File>(dir / "remote.json");
  (void)file->SetEnabled(true);
  remote::Options o;
  o.File = file;
  auto sys = std::make_shared<remote::testing::FakeSystem>();
  sys->record = false;
  o.System = sys;
  o.Steam = [] { return std::vector<remote::SteamGame>{{10, "Game"}, {0, ""}}; };
  o.Sleep = [](const base::Context&, base::Duration) { return base::Error(); };
  o.Wake = [](const remote::MAC&, const std::string&) { return base::Result<int>(6); };
  o.LocalNet = [] { return std::optional<remote::NetInfo>(); };
  return remote::Remote::New(std::move(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto r = makeRemote();
  static const char* const kinds[] = {"apps_list",           "media", "power", "launch", "wake",
                                      "remote_session_stop", "other"};
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the kind and the rest is the text: byte 9 gives 9 % 7 = 2, "power". A
  // single byte leaves the text empty, which counts as no arguments.
  const char* kind = kinds[data[0] % (sizeof kinds / sizeof kinds[0])];

  auto res = r->Handle(base::Context::Background(), kind, base::RawJson{text});
  if (res.ok()) {
    (void)base::DumpJson(res->Data);
  } else if (res.error().As<remote::Failure>() == nullptr) {
    __builtin_trap();  // every error of Handle is a Failure
  }

  // The same text is also tried as a settings file. Whatever parses must keep the limits: at most
  // 100 apps, each with a path and a name of 1 to 80 bytes.
  auto s = remote::ParseSettings(text, "remote.json");
  if (s.ok()) {
    if (s->Apps.size() > 100) __builtin_trap();
    for (const auto& e : s->Apps) {
      if (e.Name.empty() || e.Path.empty() || e.Name.size() > 80) __builtin_trap();
      (void)e.ID();
    }
    base::OrderedJson j = *s;
    (void)base::DumpJsonIndented(j, 2);
  }

  (void)remote::ParseMAC(text);
  (void)remote::detail::lanBroadcast(text);
  (void)remote::detail::countChars(text);
  // An empty line gives no chunks at all, so an empty chunk is as much a failure as one above 20
  // units.
  for (const auto& line : remote::detail::textChunks(text)) {
    for (const auto& chunk : line) {
      if (chunk.empty() || chunk.size() > 20) __builtin_trap();
    }
  }
  return 0;
}
