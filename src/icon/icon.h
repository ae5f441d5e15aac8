// The menu-bar icon, drawn in code, and its PNG encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvel::icon {

// Non-premultiplied 8-bit RGBA pixels, row by row from the top left.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pix;  // Width * Height * 4 bytes

  std::uint8_t Alpha(int x, int y) const {
    return Pix[(static_cast<std::size_t>(y) * Width + x) * 4 + 3];
  }
};

// The icon, size x size pixels: black on transparent, only the alpha matters. A size below 1
// gives an empty image.
Image MenuBarIcon(int size);

// The app's icon, size x size pixels: the same drawing, black on a white rounded tile with the
// margins of macOS app icons (the tile fills 824 of 1024), transparent around it.
Image AppIcon(int size);

// The sizes an .icns of the app holds.
inline constexpr int kAppIconSizes[] = {16, 32, 48, 128, 256, 512, 1024};

// A standard PNG of img (8-bit RGBA). dpi > 0 adds a pHYs chunk right after the header saying
// that many dots per inch; 0 adds none. Fails on an image whose size and pixels disagree.
base::Result<std::string> PNG(const Image& img, double dpi);

// PNG(MenuBarIcon(36), 144): an 18-point image at two pixels per point.
base::Result<std::string> MenuBarPNG();

namespace detail {
// Signed distance from (px, py) to the rounded rectangle (x0, y0)-(x1, y1) with corner radius r:
// negative inside, zero on the edge.
double roundedRect(double px, double py, double x0, double y0, double x1, double y1, double r);
// One PNG chunk: length, type, data, CRC-32 over type and data.
std::string pngChunk(const std::string& type, const std::string& data);
}  // namespace detail

}  // namespace orvel::icon
