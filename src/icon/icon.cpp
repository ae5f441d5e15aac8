// Drawing the icon: three shapes in design units, 8 x 8 samples per pixel.

#include <algorithm>
#include <cmath>

#include "icon/icon.h"

namespace orvel::icon {

namespace detail {

double roundedRect(double px, double py, double x0, double y0, double x1, double y1, double r) {
  double qx = std::abs(px - (x0 + x1) / 2) - (x1 - x0) / 2 + r;
  double qy = std::abs(py - (y0 + y1) / 2) - (y1 - y0) / 2 + r;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

}  // namespace detail

namespace {

constexpr double kCentre = 267;
constexpr double kSpan = 252;  // design units across the pixel grid, centre to centre
constexpr double kBand = 9;    // half the outline's width

struct Rect {
  double x0, y0, x1, y1;
};

// The service's initial, a block "O" with notched corners, inside x 214-298, y 204-309.
constexpr Rect kMonogram[] = {
    {228, 204, 284, 225},  // top
    {228, 288, 284, 309},  // bottom
    {214, 218, 235, 295},  // left
    {277, 218, 298, 295},  // right
};

double front(double x, double y) { return detail::roundedRect(x, y, 150, 150, 362, 362, 34); }
double back(double x, double y) { return detail::roundedRect(x, y, 172, 172, 384, 384, 34); }

// Whether the design point is black; everything else is transparent.
bool ink(double x, double y) {
  for (const Rect& r : kMonogram) {
    if (r.x0 <= x && x < r.x1 && r.y0 <= y && y < r.y1) return true;
  }
  double f = front(x, y);
  if (std::abs(f) <= kBand) return true;
  if (f < 0) return false;
  return std::abs(back(x, y)) <= kBand;
}

}  // namespace

Image MenuBarIcon(int size) {
  Image img;
  if (size < 1) return img;
  img.Width = img.Height = size;
  img.Pix.assign(static_cast<std::size_t>(size) * size * 4, 0);
  const double scale = kSpan / std::max(size - 1, 1);
  const double half = size / 2.0;
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      // All samples are opaque black or transparent, so the colour stays black and the coverage
      // is the share of black samples.
      int covered = 0;
      for (int j = 0; j < 8; j++) {
        double dy = (y + (j + 0.5) / 8 - half) * scale + kCentre;
        for (int i = 0; i < 8; i++) {
          double dx = (x + (i + 0.5) / 8 - half) * scale + kCentre;
          if (ink(dx, dy)) covered++;
        }
      }
      if (covered == 0) continue;
      std::uint8_t* p = &img.Pix[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = p[1] = p[2] = 0;
      p[3] = static_cast<std::uint8_t>(std::round(covered / 64.0 * 255));
    }
  }
  return img;
}

Image AppIcon(int size) {
  Image img;
  if (size < 1) return img;
  img.Width = img.Height = size;
  img.Pix.assign(static_cast<std::size_t>(size) * size * 4, 0);
  const double margin = size * 100.0 / 1024, radius = size * 185.0 / 1024;
  const int glyphSize = std::max(1, static_cast<int>(std::lround(size * 0.7)));
  const int offset = (size - glyphSize) / 2;
  const Image glyph = MenuBarIcon(glyphSize);
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      double d = detail::roundedRect(x + 0.5, y + 0.5, margin, margin, size - margin, size - margin,
                                     radius);
      double tile = std::clamp(0.5 - d, 0.0, 1.0);
      if (tile == 0) continue;
      int gx = x - offset, gy = y - offset;
      double ink = (gx >= 0 && gy >= 0 && gx < glyphSize && gy < glyphSize)
                       ? glyph.Alpha(gx, gy) / 255.0
                       : 0;
      std::uint8_t* p = &img.Pix[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(std::lround(255 * (1 - ink)));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * tile));
    }
  }
  return img;
}

base::Result<std::string> MenuBarPNG() { return PNG(MenuBarIcon(36), 144); }

}  // namespace orvel::icon
