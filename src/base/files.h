// File helpers: atomic writes, bounded reads, removal that tolerates a missing file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace orvel::base {

// st's modification time in nanoseconds since the epoch (macOS and Linux name the field apart).
inline std::int64_t ModTimeNs(const struct stat& st) {
#if defined(__APPLE__)
  const auto& t = st.st_mtimespec;
#else
  const auto& t = st.st_mtim;
#endif
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Refusals of the file helpers below; compare with Is().
const Error& ErrSymlink();     // "a symbolic link, not followed"
const Error& ErrNotRegular();  // "not a regular file"
const Error& ErrTooLarge();    // "larger than N bytes"

// Opens path with flags (O_CLOEXEC added, EINTR retried). With O_NOFOLLOW a symbolic link fails
// with ErrSymlink. Errors unwrapped (FromErrno): callers add the path.
Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Like OpenFile, for regular files only: the open never blocks (O_NONBLOCK while opening, so a
// FIFO cannot hang it; the flag is taken off again), and anything but a regular file fails with
// ErrNotRegular. st, when given, receives what fstat said of the opened file.
Result<Fd> OpenRegular(const std::string& path, int flags, mode_t mode = 0,
                       struct stat* st = nullptr);

// Reads a whole regular file of at most limit bytes (a larger one fails with ErrTooLarge and is
// not read further). Opened as OpenRegular does: a FIFO, a device or a folder is refused at once.
// noFollow refuses a symbolic link (ErrSymlink); head gives the first limit bytes of a longer file
// instead of failing (for files whose length only reading tells, such as /proc's). Errors
// unwrapped: callers add the path.
struct ReadOptions {
  bool noFollow = false;
  bool head = false;
};
Result<std::string> ReadFile(const std::string& path, std::int64_t limit, ReadOptions opts = {});

// A file read again and again from its start (/proc's counters): kept open, read with pread
// into a buffer that the next read reuses. The regular-file check is made once, at open; a read
// that fails reopens the file once. shortReadEnds is for the kernel's generated files, which
// give their whole text to one read that has room for it: a short read is then the end, and
// no second read is made to find it. Not safe for concurrent use.
class KeptFile {
 public:
  KeptFile(std::string path, std::int64_t limit, bool shortReadEnds = false)
      : path_(std::move(path)), limit_(limit), shortReadEnds_(shortReadEnds) {}
  // The whole text, valid until the next Read; errors as ReadFile's.
  Result<std::string_view> Read();
  const std::string& path() const { return path_; }

 private:
  Result<std::string_view> readOpen();

  std::string path_;
  std::int64_t limit_;
  bool shortReadEnds_;
  Fd fd_;
  std::string buf_;
};

// A read-only map of a regular file's first size bytes: file-backed pages, so a large file read
// once costs the page cache, not the process's private memory. Unmapped when its owner goes.
// Whoever truncates the file while it is mapped makes reading past the new end fault; use it
// for files that are replaced by rename, never rewritten in place.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps size bytes of fd from its start; an empty file gives an empty map.
  static Result<MappedFile> Map(int fd, std::size_t size);
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A temporary file made next to a target: O_EXCL, random part in the name, held under an
// exclusive flock for as long as fd stays open (so a sweep never takes it from a live writer).
struct TempFile {
  Fd fd;
  std::string path;
};
// Creates dir/prefix<random>suffix with mode 0600. Errors unwrapped (FromErrno).
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix);

// Removes the files of dir named prefix<random>suffix, with the random part CreateTemp makes,
// that no live writer holds; keep is left alone. Best effort: nothing is reported.
void SweepTemps(const std::string& dir, std::string_view prefix, std::string_view suffix,
                const std::string& keep = {});

// Writes all of data to fd (retrying short writes and EINTR).
Error WriteAll(int fd, std::string_view data);

// How WriteFileAtomic names its temporary file: dir/<prefix><random><suffix>. An empty prefix
// means the target's base name and ".tmp-".
struct AtomicOptions {
  std::string_view tempPrefix;
  std::string_view tempSuffix;
};

// The step of WriteFileAtomic that failed: the payload of its error (As<AtomicFailure>()), so a
// caller can word the failure its own way.
struct AtomicFailure {
  enum Step { kCreate, kProtect, kWrite, kFlush, kClose, kReplace } step;
  Error cause;
};

// Writes data to path through a temporary file in the same folder: create, chmod(mode), write,
// fsync, close, rename, and the folder flushed. Leftover temporary files of the same target
// (names this writer makes, from writes that never finished) are swept on the way. On every
// failure the temporary file is removed and the old file stays.
// Error texts: "creating temporary file for <path>: …", "protecting <tmp>: …", "writing <tmp>: …",
// "flushing <tmp>: …", "closing <tmp>: …", "replacing <path>: …".
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      AtomicOptions opts = {});

// Removes a file; a missing file is no failure.
Error RemoveFile(const std::string& path);
// mkdir -p with this mode for the folders it creates.
Error MkdirAll(const std::string& path, mode_t mode);

bool FileExists(const std::string& path);   // lstat succeeds
bool IsDirectory(const std::string& path);  // stat, follows links

// The home folder: $HOME, else the password database; empty when neither gives one.
std::string HomeDir();
// Environment lookup; empty when unset.
std::string Getenv(const char* name);

}  // namespace orvel::base
