#include "store/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"

namespace orvel::store {

namespace {

// Never through a symbolic link or to a file with another name too (the log is emptied at its
// cap, and must not empty someone else's file), and only a regular file: a FIFO there must not
// hang the start. Emptied only once the open file was checked, never by the open itself.
base::Result<base::Fd> openFile(const std::string& path, bool empty, struct stat* st = nullptr) {
  struct stat own {};
  if (!st) st = &own;
  auto fd = base::OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600, st);
  if (!fd.ok()) return fd;
  if (st->st_nlink > 1) return base::Error::New("a file with more than one link, not followed");
  if (empty && ::ftruncate(fd->get(), 0) != 0) return base::FromErrno(errno);
  if (empty) st->st_size = 0;
  return fd;
}

}  // namespace

LogFile::LogFile(std::string path, base::Fd fd, std::int64_t size, std::int64_t max)
    : path(std::move(path)), f(std::move(fd)), size(size), max(max) {}

LogFile::~LogFile() = default;

base::Error LogFile::truncate() {
  // Once closed the old descriptor is gone, so a failed reopen can never close it twice.
  f.reset();
  // Append mode as well, so another process writing the same log never leaves holes.
  auto fd = openFile(path, true);
  if (!fd.ok()) return base::Wrapf(fd.error(), "truncating {}", path);
  f = std::move(*fd);
  size = 0;
  return {};
}

base::Result<std::size_t> LogFile::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> l(mu);
  if (closed) return base::Errorf("write {}: file already closed", path);
  if (size > max || f.get() < 0) {
    if (base::Error e = truncate(); e) return e;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      size += static_cast<std::int64_t>(done);
      return base::Wrapf(base::FromErrno(err), "write {}", path);
    }
    done += static_cast<std::size_t>(n);
  }
  size += static_cast<std::int64_t>(done);
  return done;
}

base::Error LogFile::Close() {
  std::lock_guard<std::mutex> l(mu);
  if (closed) return base::Errorf("close {}: file already closed", path);
  closed = true;
  if (f.get() < 0) return {};
  // Closed by hand: the close's own error is what Close reports.
  if (::close(f.release()) != 0) return base::Wrapf(base::FromErrno(errno), "close {}", path);
  return {};
}

base::Result<std::shared_ptr<LogFile>> openLog(const std::string& path, std::int64_t max) {
  struct stat st {};
  auto fd = openFile(path, false, &st);
  if (!fd.ok()) return base::Wrapf(fd.error(), "opening {}", path);
  std::shared_ptr<LogFile> log(
      new LogFile(path, std::move(*fd), static_cast<std::int64_t>(st.st_size), max));
  if (static_cast<std::int64_t>(st.st_size) > max) {
    std::lock_guard<std::mutex> l(log->mu);
    if (base::Error e = log->truncate(); e) return e;
  }
  return log;
}

base::Result<std::shared_ptr<LogFile>> OpenLog(const std::string& path) {
  return openLog(path, kLogMax);
}

}  // namespace orvel::store
