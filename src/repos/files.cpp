// Bounded, read-only file access and object ids.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

namespace {
base::Error notRegular(const std::string& path) {
  return base::Errorf("{}: not a regular file", base::BaseName(path));
}
}  // namespace

base::Result<OpenedFile> openRead(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Wrapf(base::FromErrno(errno), "lstat {}", path);
  }
  if (classifyMode(st.st_mode) != FileClass::regular) return notRegular(path);
  // The entry may be swapped between the lookup and the open: refuse a link, never wait on a
  // pipe, and check again on what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return notRegular(path);
    return base::Wrapf(base::FromErrno(e), "open {}", path);
  }
  OpenedFile f{Fd(fd), {}};
  if (::fstat(fd, &f.st) != 0) {
    return base::Wrapf(base::FromErrno(errno), "stat {}", path);
  }
  if (classifyMode(f.st.st_mode) != FileClass::regular) return notRegular(path);
  return f;
}

base::Result<std::string> readLimited(const std::string& path, std::int64_t limit) {
  auto f = openRead(path);
  if (!f.ok()) return f.error();
  if (limit < 0) limit = 0;
  auto tooLarge = [&] {
    return base::Errorf("{}: larger than {} bytes", base::BaseName(path), limit);
  };
  if (f->st.st_size > limit) return tooLarge();
  std::string out;
  out.resize(static_cast<std::size_t>(f->st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (static_cast<std::int64_t>(got) > limit) break;
      out.resize(std::min<std::size_t>(static_cast<std::size_t>(limit) + 1, out.size() * 2 + 4096));
    }
    ssize_t n = ::read(f->fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrapf(base::FromErrno(errno), "read {}", path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (static_cast<std::int64_t>(got) > limit) return tooLarge();
  out.resize(got);
  return out;
}

}  // namespace orvel::repos::detail
