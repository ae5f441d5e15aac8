// Bounded, read-only file access and object ids.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

std::string hexOf(const Hash& h) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(40, '0');
  for (std::size_t i = 0; i < h.size(); i++) {
    s[2 * i] = digits[h[i] >> 4];
    s[2 * i + 1] = digits[h[i] & 15];
  }
  return s;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Hash> parseHash(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() != 40) return std::nullopt;
  Hash h{};
  for (std::size_t i = 0; i < 20; i++) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

FileClass classifyMode(mode_t mode) {
  if (S_ISDIR(mode)) return FileClass::directory;
  if (S_ISREG(mode)) return FileClass::regular;
  return FileClass::other;
}

const base::Error& errHostile() {
  static const base::Error e = base::Error::Sentinel("hostile file");
  return e;
}

base::Error notRegular(std::string_view name) {
  return base::Error::OfKind(fmt::format("{}: not a regular file", name), errHostile());
}

namespace {
// A link, a pipe or a device is "not a regular file" here: the entry may be swapped between a
// lookup and the open, and nothing in a repository is read through a link.
base::Error refused(std::string_view name, const base::Error& e) {
  if (e.Is(base::ErrSymlink()) || e.Is(base::ErrNotRegular())) return notRegular(name);
  return {};
}
}  // namespace

base::Result<OpenedFile> openRead(const std::string& path) {
  OpenedFile f{Fd(-1), {}};
  auto fd = base::OpenRegular(path, O_RDONLY | O_NOFOLLOW, 0, &f.st);
  if (!fd.ok()) {
    if (base::Error r = refused(base::BaseName(path), fd.error()); r) return r;
    return base::Wrapf(fd.error(), "open {}", path);
  }
  f.fd = std::move(*fd);
  return f;
}

base::Result<std::string> readLimited(const std::string& path, std::int64_t limit,
                                      std::string_view name) {
  if (limit < 0) limit = 0;
  std::string shown = name.empty() ? base::BaseName(path) : std::string(name);
  auto r = base::ReadFile(path, limit, {.noFollow = true});
  if (r.ok()) return r;
  if (base::Error e = refused(shown, r.error()); e) return e;
  if (r.error().Is(base::ErrTooLarge())) {
    return base::Error::OfKind(fmt::format("{}: larger than {} bytes", shown, limit), errHostile());
  }
  return base::Wrapf(r.error(), "read {}", path);
}

}  // namespace orvel::repos::detail
