#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/strings.h"

namespace orvel::base {

namespace {

std::string randomPart() {
  auto r = RandomHex(6);
  if (r.ok()) return *r;
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter++);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, ReadOptions opts) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (opts.no_follow) flags |= O_NOFOLLOW;
  if (opts.regular_only) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FromErrno(errno);
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(errno);
  if (opts.regular_only && !S_ISREG(st.st_mode)) return Error::New("not a regular file");
  if (S_ISDIR(st.st_mode)) return FromErrno(EISDIR);
  if (opts.limit > 0 && st.st_size > opts.limit) return Error::New("file too large");
  if (opts.regular_only) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (opts.limit > 0 && static_cast<std::int64_t>(out.size()) > opts.limit) {
      return Error::New("file too large");
    }
  }
  return out;
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = JoinPath(dir.empty() ? "." : dir,
                                std::string(prefix) + randomPart() + std::string(suffix));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path};
    if (errno != EEXIST) return FromErrno(errno);
  }
  return FromErrno(EEXIST);
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view temp_prefix, std::string_view temp_suffix) {
  std::string dir = DirName(path);
  auto tmp = CreateTemp(dir, temp_prefix, temp_suffix);
  if (!tmp.ok()) return Wrapf(tmp.error(), "creating temporary file for {}", path);
  const std::string tpath = tmp->path;
  int fd = tmp->fd;
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tpath.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return fail(Wrapf(FromErrno(errno), "protecting {}", tpath));
  }
  if (Error e = WriteAll(fd, data); e) return fail(Wrapf(e, "writing {}", tpath));
  // On disk before the rename, so a power loss leaves the old file or the new one, never an
  // empty one.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(Wrapf(FromErrno(errno), "flushing {}", tpath));
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Wrapf(FromErrno(errno), "closing {}", tpath));
  if (::rename(tpath.c_str(), path.c_str()) != 0) {
    return fail(Wrapf(FromErrno(errno), "replacing {}", path));
  }
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Wrapf(FromErrno(errno), "removing {}", path);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Wrapf(FromErrno(ENOTDIR), "mkdir {}", path);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode); e) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Wrapf(FromErrno(errno), "mkdir {}", path);
  }
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string HomeDir() {
  std::string h = Getenv("HOME");
  if (!h.empty()) return h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return "";
}

}  // namespace orvel::base
