#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/strings.h"

namespace orvel::base {

namespace {

constexpr std::size_t kRandomBytes = 6;

Error tooLargeError(std::int64_t limit) {
  return Error::OfKind(fmt::format("larger than {} bytes", limit), ErrTooLarge());
}

// When no random bytes can be had, the process id separates live processes and the counter
// separates calls within one, as in "77-3". isRandomPart must accept both shapes, or leftovers
// with these names would never be swept.
std::string randomPart() {
  auto r = RandomHex(kRandomBytes);
  if (r.ok()) return *r;
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter++);
}

// Whether s is a random part that randomPart makes: 12 lower-case hex digits, or the fallback
// "<pid>-<counter>".
bool isRandomPart(std::string_view s) {
  auto all = [](std::string_view t, auto pred) {
    // An empty run fails, so "77-" and "-3" are not taken for the fallback form.
    if (t.empty()) return false;
    for (char c : t) {
      if (!pred(c)) return false;
    }
    return true;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() == 2 * kRandomBytes && all(s, hex)) return true;
  auto dash = s.find('-');
  return dash != std::string_view::npos && all(s.substr(0, dash), digit) &&
         all(s.substr(dash + 1), digit);
}

// Inode numbers are unique only within one device, so both fields must match.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool flockUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOLCK; }

}  // namespace

const Error& ErrSymlink() {
  static const Error e = Error::Sentinel("a symbolic link, not followed");
  return e;
}

const Error& ErrNotRegular() {
  static const Error e = Error::Sentinel("not a regular file");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("file too large");
  return e;
}

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd(fd);
  int err = errno;
  if (err == ELOOP && (flags & O_NOFOLLOW) != 0) return ErrSymlink();
  return FromErrno(err);
}

Result<Fd> OpenRegular(const std::string& path, int flags, mode_t mode, struct stat* out) {
  auto fd = OpenFile(path, flags | O_NONBLOCK, mode);
  if (!fd.ok()) {
    // A FIFO without a reader (or a socket) refuses a non-blocking open for writing.
    if (fd.error().As<Errno>() != nullptr && fd.error().As<Errno>()->code == ENXIO) {
      return ErrNotRegular();
    }
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegular();
  if ((flags & O_NONBLOCK) == 0) {
    int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  if (out != nullptr) *out = st;
  return std::move(*fd);
}

Result<std::string> ReadFile(const std::string& path, std::int64_t limit, ReadOptions opts) {
  struct stat st {};
  auto opened = OpenRegular(path, O_RDONLY | (opts.noFollow ? O_NOFOLLOW : 0), 0, &st);
  if (!opened.ok()) return opened.error();
  const int fd = opened->get();
  if (limit < 0) limit = 0;
  if (st.st_size > limit && !opts.head) return tooLargeError(limit);
  std::string out;
  if (st.st_size > 0)
    out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, limit)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read stops at the limit too.
    if (static_cast<std::int64_t>(out.size()) > limit) {
      if (!opts.head) return tooLargeError(limit);
      out.resize(static_cast<std::size_t>(limit));
      break;
    }
  }
  return out;
}

Result<std::string_view> KeptFile::Read() {
  if (fd_.get() >= 0) {
    auto r = readOpen();
    if (r.ok()) return r;
    fd_.reset();  // a file replaced or gone: one fresh open
  }
  auto opened = OpenRegular(path_, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) return opened.error();
  fd_ = std::move(*opened);
  auto r = readOpen();
  if (!r.ok()) fd_.reset();
  return r;
}

Result<std::string_view> KeptFile::readOpen() {
  // /proc reports a size of 0: the text is as long as the reads say.
  if (buf_.size() < 4096) buf_.resize(4096);
  std::size_t have = 0;
  for (;;) {
    if (have == buf_.size()) {
      if (static_cast<std::int64_t>(have) > limit_) {
        return tooLargeError(limit_);
      }
      buf_.resize(buf_.size() * 2);
    }
    ssize_t n =
        ::pread(fd_.get(), buf_.data() + have, buf_.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (n == 0) break;
    std::size_t room = buf_.size() - have;
    have += static_cast<std::size_t>(n);
    if (static_cast<std::int64_t>(have) > limit_) {
      return tooLargeError(limit_);
    }
    if (shortReadEnds_ && static_cast<std::size_t>(n) < room) break;
  }
  return std::string_view(buf_.data(), have);
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<MappedFile> MappedFile::Map(int fd, std::size_t size) {
  MappedFile m;
  if (size == 0) return m;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return FromErrno(errno);
  m.data_ = p;
  m.size_ = size;
  return m;
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path =
        JoinPath(dir.empty() ? "." : dir, std::string(prefix) + randomPart() + std::string(suffix));
    auto fd = OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.ok()) {
      if (fd.error().Is(ErrExist())) continue;
      return fd.error();
    }
    // Held while the writer works. A sweep that saw the name first may have removed it before
    // the lock was ours: then the name no longer leads here, and another name is tried.
    if (::flock(fd->get(), LOCK_EX) != 0 && !flockUnsupported(errno)) {
      int err = errno;
      fd->reset();
      ::unlink(path.c_str());
      return FromErrno(err);
    }
    struct stat mine {
    }, named{};
    if (::fstat(fd->get(), &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        sameFile(mine, named)) {
      return TempFile{std::move(*fd), path};
    }
  }
  return FromErrno(EEXIST);
}

void SweepTemps(const std::string& dir, std::string_view prefix, std::string_view suffix,
                const std::string& keep) {
  const std::string folder = dir.empty() ? "." : dir;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    std::string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (isRandomPart(middle)) names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    std::string path = JoinPath(folder, name);
    if (path == keep) continue;
    auto fd = OpenRegular(path, O_RDONLY | O_NOFOLLOW);
    if (!fd.ok()) continue;
    // A live writer holds its file locked; one that was killed holds nothing any more.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat mine {
    }, named{};
    if (::fstat(fd->get(), &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        sameFile(mine, named)) {
      ::unlink(path.c_str());
    }
  }
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    // A short write leaves a rest: after 3 of 10 bytes the loop goes on with the last 7. On an
    // error, the part already written stays in the file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

bool permissionsUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// The cause goes in twice: in the payload beside the step, and as the next link of the chain, so
// Is() still finds the underlying error.
Error atomicFailure(AtomicFailure::Step step, const Error& cause, std::string message) {
  return Error::WithPayload(std::move(message) + ": " + cause.message(), AtomicFailure{step, cause},
                            cause);
}

// Flushes a folder so a rename in it survives a power loss; best effort.
void syncDir(const std::string& dir) {
  auto fd = OpenFile(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return;
  (void)::fsync(fd->get());
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      AtomicOptions opts) {
  const std::string dir = DirName(path);
  const std::string prefix =
      opts.tempPrefix.empty() ? BaseName(path) + ".tmp-" : std::string(opts.tempPrefix);
  auto tmp = CreateTemp(dir, prefix, opts.tempSuffix);
  if (!tmp.ok()) {
    return atomicFailure(AtomicFailure::kCreate, tmp.error(),
                         fmt::format("creating temporary file for {}", path));
  }
  const std::string tpath = tmp->path;
  // Earlier writes of this target that were cut short (a kill, a crash) leave their temporary
  // files; they go now, also when this write fails (on a full disk that is room won back).
  SweepTemps(dir, prefix, opts.tempSuffix, tpath);
  Fd fd = std::move(tmp->fd);
  Fd lock;  // keeps the flock until the rename is done
  auto fail = [&](AtomicFailure::Step step, Error e, std::string message) {
    fd.reset();
    lock.reset();
    ::unlink(tpath.c_str());
    return atomicFailure(step, e, std::move(message));
  };
  if (::fchmod(fd.get(), mode) != 0 && !permissionsUnsupported(errno)) {
    return fail(AtomicFailure::kProtect, FromErrno(errno), fmt::format("protecting {}", tpath));
  }
  if (Error e = WriteAll(fd.get(), data); e) {
    return fail(AtomicFailure::kWrite, e, fmt::format("writing {}", tpath));
  }
  // On disk before the rename, so a power loss leaves the old file or the new one, never an
  // empty one.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && !permissionsUnsupported(errno)) {
    return fail(AtomicFailure::kFlush, FromErrno(errno), fmt::format("flushing {}", tpath));
  }
  lock = Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  // Closed by hand: the close's own error is a step of the write.
  if (::close(fd.release()) != 0) {
    return fail(AtomicFailure::kClose, FromErrno(errno), fmt::format("closing {}", tpath));
  }
  if (::rename(tpath.c_str(), path.c_str()) != 0) {
    return fail(AtomicFailure::kReplace, FromErrno(errno), fmt::format("replacing {}", path));
  }
  lock.reset();
  syncDir(dir);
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
  // Recursion ends at "." or "/", or when DirName gives back the path itself.
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode); e) return e;
  }
  // Another process may create the folder between the stat and this call, so EEXIST counts as
  // done.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Wrapf(FromErrno(errno), "mkdir {}", path);
  }
  return {};
}

bool FileExists(const std::string& path) {
  // lstat looks at the link itself, so a dangling link counts as existing.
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
  // Getenv gives the same empty string for unset and empty, so an empty HOME also falls through to
  // the password database.
  std::string h = Getenv("HOME");
  if (!h.empty()) return h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // A user without an entry gives return value 0 and a null out, so both are tested. An entry too
  // big for buf fails the call and ends in the empty result.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return "";
}

}  // namespace orvel::base
