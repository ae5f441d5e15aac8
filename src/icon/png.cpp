// A plain PNG encoder (8-bit RGBA, adaptive filters, zlib) and the pHYs chunk.

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "icon/icon.h"

namespace orvel::icon {

namespace {

void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Each row with the filter whose output has the smallest sum of absolute values (as signed
// bytes), the usual heuristic.
std::string filtered(const Image& img) {
  const std::size_t stride = static_cast<std::size_t>(img.Width) * 4;
  std::string out;
  out.reserve((stride + 1) * img.Height);
  std::vector<std::uint8_t> zero(stride, 0), cand(stride), best(stride);
  for (int y = 0; y < img.Height; y++) {
    const std::uint8_t* cur = &img.Pix[y * stride];
    const std::uint8_t* up = y > 0 ? &img.Pix[(y - 1) * stride] : zero.data();
    long bestScore = std::numeric_limits<long>::max();
    int bestType = 0;
    for (int type = 0; type < 5; type++) {
      long score = 0;
      for (std::size_t i = 0; i < stride; i++) {
        int a = i >= 4 ? cur[i - 4] : 0, b = up[i], c = i >= 4 ? up[i - 4] : 0;
        int pred = type == 0   ? 0
                   : type == 1 ? a
                   : type == 2 ? b
                   : type == 3 ? (a + b) / 2
                               : paeth(a, b, c);
        cand[i] = static_cast<std::uint8_t>(cur[i] - pred);
        score += std::abs(static_cast<int>(static_cast<std::int8_t>(cand[i])));
      }
      if (score < bestScore) {
        bestScore = score;
        bestType = type;
        best.swap(cand);
      }
    }
    out.push_back(static_cast<char>(bestType));
    out.append(reinterpret_cast<const char*>(best.data()), stride);
  }
  return out;
}

}  // namespace

namespace detail {

std::string pngChunk(const std::string& type, const std::string& data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  put32(out, static_cast<std::uint32_t>(crc));
  return out;
}

}  // namespace detail

base::Result<std::string> PNG(const Image& img, double dpi) {
  constexpr std::int64_t kMaxSide = 1 << 24;
  if (img.Width <= 0 || img.Height <= 0 || img.Width > kMaxSide || img.Height > kMaxSide ||
      img.Pix.size() != static_cast<std::size_t>(img.Width) * img.Height * 4) {
    return base::Errorf("png: invalid format: invalid image size: {}x{}", img.Width, img.Height);
  }
  if (!(dpi >= 0) || dpi / 0.0254 > std::numeric_limits<std::int32_t>::max()) {
    return base::Errorf("png: invalid dots per inch: {}", dpi);
  }

  std::string raw = filtered(img);
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                     reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return base::Errorf("png: compressing: zlib error {}", rc);
  packed.resize(size);

  std::string header;
  put32(header, static_cast<std::uint32_t>(img.Width));
  put32(header, static_cast<std::uint32_t>(img.Height));
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive, no interlace

  std::string png = "\x89PNG\r\n\x1a\n";
  png += detail::pngChunk("IHDR", header);
  png += detail::pngChunk("IDAT", packed);
  png += detail::pngChunk("IEND", "");
  if (dpi == 0) return png;

  if (png.size() <= 32 || png.compare(12, 4, "IHDR") != 0)
    return base::Errorf("png: unexpected layout");
  auto ppm = static_cast<std::uint32_t>(std::round(dpi / 0.0254));
  std::string phys;
  put32(phys, ppm);
  put32(phys, ppm);
  phys.push_back('\x01');  // metres
  return png.substr(0, 33) + detail::pngChunk("pHYs", phys) + png.substr(33);
}

}  // namespace orvel::icon
