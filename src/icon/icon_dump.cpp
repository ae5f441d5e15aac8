// Writes the menu-bar icon to a file so it can be looked at.
//   icon_dump OUT.png [SCALE]   the 36-pixel icon enlarged SCALE times (default 12), black on white
//   icon_dump --raw OUT.png     the PNG bytes the app hands to the menu bar, unchanged
//   icon_dump --app DIR         the app icon at every size of its .icns, as DIR/icon_SIZE.png

#include <cstdio>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "icon/icon.h"

using namespace orvel;

namespace {

int appIcons(const std::string& dir) {
  for (int size : icon::kAppIconSizes) {
    auto png = icon::PNG(icon::AppIcon(size), 0);
    std::string out = dir + "/icon_" + std::to_string(size) + ".png";
    base::Error e = png.ok() ? base::WriteFileAtomic(out, *png, 0644) : png.error();
    if (e) {
      std::fprintf(stderr, "icon_dump: %s\n", e.message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--app") == 0) return appIcons(argv[2]);
  bool raw = argc > 1 && std::strcmp(argv[1], "--raw") == 0;
  int first = raw ? 2 : 1;
  if (argc <= first || argc > first + (raw ? 1 : 2)) {
    std::fprintf(
        stderr,
        "usage: icon_dump OUT.png [SCALE] | icon_dump --raw OUT.png | icon_dump --app DIR\n");
    return 2;
  }
  std::string out = argv[first];
  if (out.empty() || out[0] == '-') {
    // An option by mistake ("--help") must not become the name of the file written.
    std::fprintf(
        stderr,
        "usage: icon_dump OUT.png [SCALE] | icon_dump --raw OUT.png | icon_dump --app DIR\n");
    return 2;
  }
  base::Result<std::string> png = std::string();
  if (raw) {
    png = icon::MenuBarPNG();
  } else {
    int scale = 12;
    if (argc > first + 1) {
      auto s = base::ParseUint64(argv[first + 1]);
      if (!s || *s < 1 || *s > 64) {
        std::fprintf(stderr, "icon_dump: scale must be 1 to 64\n");
        return 2;
      }
      scale = static_cast<int>(*s);
    }
    icon::Image drawn = icon::MenuBarIcon(36);
    icon::Image big;
    big.Width = big.Height = drawn.Width * scale;
    big.Pix.resize(static_cast<std::size_t>(big.Width) * big.Height * 4);
    for (int y = 0; y < big.Height; y++) {
      for (int x = 0; x < big.Width; x++) {
        auto shade = static_cast<std::uint8_t>(255 - drawn.Alpha(x / scale, y / scale));
        std::uint8_t* p = &big.Pix[(static_cast<std::size_t>(y) * big.Width + x) * 4];
        p[0] = p[1] = p[2] = shade;
        p[3] = 255;
      }
    }
    png = icon::PNG(big, 0);
  }
  if (!png.ok()) {
    std::fprintf(stderr, "icon_dump: %s\n", png.error().message().c_str());
    return 1;
  }
  if (base::Error e = base::WriteFileAtomic(out, *png, 0644); e) {
    std::fprintf(stderr, "icon_dump: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
