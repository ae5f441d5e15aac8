#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "icon/icon.h"

namespace orvel::icon {
namespace {

constexpr double kPerPixel = 7.2;  // design units per pixel at 36
constexpr double kOrigin = 137.4;  // design coordinate of the grid's left and top edge

// Decodes a PNG with pypng (the Debian package python3-png): size, layout, pHYs and pixels.
base::Json decode(const std::string& png) {
  std::string dir = (std::filesystem::temp_directory_path() / "icon-test-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {};
  std::string path = dir + "/icon.png";
  EXPECT_FALSE(base::WriteFileAtomic(path, png, 0600));
  const char* script = R"(
import json, sys, png
w, h, rows, info = png.Reader(filename=sys.argv[1]).read_flat()
phys = info.get('physical')
print(json.dumps({'width': w, 'height': h, 'planes': info['planes'], 'bitdepth': info['bitdepth'],
                  'alpha': info['alpha'], 'physical': list(phys) if phys else None,
                  'pixels': list(rows)}))
)";
  auto r = base::RunProcess(
      base::Context::Background(),
      {.argv = {"/usr/bin/python3", "-c", script, path}, .searchPath = false, .mergeStderr = true});
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(r.err) << r.err.message() << "\n"
                      << r.output << "\n(scripts/setup installs python3-png)";
  auto j = base::ParseJson(r.output);
  EXPECT_TRUE(j.ok()) << r.output;
  return j.value_or({});
}

std::set<int> steps() {
  std::set<int> s;
  for (int k = 0; k <= 64; k++) s.insert(static_cast<int>(std::round(k / 64.0 * 255)));
  return s;
}

// Runs of non-transparent pixels along one row.
int runs(const Image& img, int y) {
  int n = 0;
  for (int x = 0; x < img.Width; x++) {
    if (img.Alpha(x, y) != 0 && (x == 0 || img.Alpha(x - 1, y) == 0)) n++;
  }
  return n;
}

TEST(MenuBarIcon, Shapes) {
  Image img = MenuBarIcon(36);
  ASSERT_EQ(img.Width, 36);
  ASSERT_EQ(img.Pix.size(), 36u * 36 * 4);
  const auto allowed = steps();
  for (std::size_t i = 0; i < img.Pix.size(); i += 4) {
    ASSERT_EQ(img.Pix[i] | img.Pix[i + 1] | img.Pix[i + 2], 0) << "black only, at " << i / 4;
    ASSERT_TRUE(allowed.count(img.Pix[i + 3]))
        << "alpha " << int(img.Pix[i + 3]) << " at " << i / 4;
  }
  for (auto [x, y] : {std::pair{0, 0}, {35, 0}, {0, 35}, {35, 35}}) EXPECT_EQ(img.Alpha(x, y), 0);

  // Pixel 1 of the middle row (design 144.6-151.8) lies wholly in the front square's left band
  // (141-159); pixel 0 (137.4-144.6) only half.
  EXPECT_EQ(img.Alpha(1, 18), 255);
  EXPECT_GT(img.Alpha(0, 18), 0);
  EXPECT_LT(img.Alpha(0, 18), 255);
  // The middle row crosses, left to right: the front edge, the letter's two strokes, and the front
  // and back edges on the right, 4 design units apart and so one run of pixels. The back square's
  // left edge (design 172) lies inside the front square and is hidden.
  EXPECT_EQ(runs(img, 18), 4);
  EXPECT_EQ(runs(img, 17), 4);
  // Near the top: the front square's top edge only, the back square hidden behind it.
  EXPECT_EQ(runs(img, 2), 1);

  // Inside the front square (design 170-342 either way), away from the letter (214-298 by
  // 204-309), every pixel is transparent.
  for (int y = 0; y < 36; y++) {
    for (int x = 0; x < 36; x++) {
      double x0 = kOrigin + x * kPerPixel, y0 = kOrigin + y * kPerPixel;
      double x1 = x0 + kPerPixel, y1 = y0 + kPerPixel;
      bool inside = x0 >= 170 && x1 <= 342 && y0 >= 170 && y1 <= 342;
      bool nearLetter = x1 > 214 && x0 < 298 && y1 > 204 && y0 < 309;
      if (inside && !nearLetter) {
        EXPECT_EQ(img.Alpha(x, y), 0) << x << "," << y;
      }
    }
  }
  // The back square shows at the right and bottom, beyond the front square (design 371-393).
  int rightBand = 0, bottomBand = 0;
  for (int i = 6; i < 30; i++) {
    rightBand += img.Alpha(33, i) > 0;
    bottomBand += img.Alpha(i, 33) > 0;
  }
  EXPECT_EQ(rightBand, 24);
  EXPECT_EQ(bottomBand, 24);
  EXPECT_EQ(img.Alpha(2, 33), 0);  // nothing of it at the lower left
  EXPECT_EQ(img.Alpha(33, 2), 0);

  EXPECT_TRUE(MenuBarIcon(0).Pix.empty());
  EXPECT_EQ(MenuBarIcon(72).Width, 72);
}

TEST(PNG, DecodesWithPhysicalSize) {
  Image img = MenuBarIcon(36);
  auto plain = PNG(img, 0);
  auto withDpi = MenuBarPNG();
  ASSERT_TRUE(plain.ok() && withDpi.ok());
  ASSERT_EQ(withDpi->size(), plain->size() + 21);
  EXPECT_EQ(withDpi->substr(0, 33), plain->substr(0, 33));
  EXPECT_EQ(withDpi->substr(33, 8), std::string("\0\0\0\x09pHYs", 8));
  EXPECT_EQ(withDpi->substr(54), plain->substr(33));

  base::Json j = decode(*withDpi);
  EXPECT_EQ(j["width"], 36);
  EXPECT_EQ(j["height"], 36);
  EXPECT_EQ(j["planes"], 4);
  EXPECT_EQ(j["bitdepth"], 8);
  EXPECT_EQ(j["alpha"], true);
  EXPECT_EQ(j["physical"], base::Json::parse("[5669, 5669, true]"));
  EXPECT_EQ(j["pixels"].get<std::vector<int>>(), std::vector<int>(img.Pix.begin(), img.Pix.end()));
  EXPECT_TRUE(decode(*plain)["physical"].is_null());
}

TEST(PNG, EncodesAnyPixels) {
  // Varied values in every channel so each row filter gets used and checked by the decoder.
  Image img{7, 5, {}};
  for (int i = 0; i < 7 * 5 * 4; i++)
    img.Pix.push_back(static_cast<std::uint8_t>((i * 37 + i * i * 11) % 256));
  auto png = PNG(img, 72);
  ASSERT_TRUE(png.ok());
  base::Json j = decode(*png);
  EXPECT_EQ(j["pixels"].get<std::vector<int>>(), std::vector<int>(img.Pix.begin(), img.Pix.end()));
  EXPECT_EQ(j["physical"], base::Json::parse("[2835, 2835, true]"));

  EXPECT_EQ(PNG(Image{}, 0).error().message(), "png: invalid format: invalid image size: 0x0");
  EXPECT_FALSE(PNG(Image{2, 2, {0, 0, 0}}, 0).ok());
  EXPECT_FALSE(PNG(img, -1).ok());
}

}  // namespace
}  // namespace orvel::icon
