// File helpers: atomic writes, bounded reads, removal that tolerates a missing file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::base {

// Reads a whole file. limit > 0 caps what is read: a larger file fails with an error that
// says "file too large" (and reads nothing more). no_follow refuses a symbolic link (ELOOP).
// regular_only refuses anything but a regular file (checked on the open descriptor; the open
// never blocks on a pipe). Errors are the OS's (FromErrno), unwrapped: callers add the path.
struct ReadOptions {
  std::int64_t limit = 0;
  bool no_follow = false;
  bool regular_only = false;
};
Result<std::string> ReadFile(const std::string& path, ReadOptions opts = {});

// A temporary file made next to a target: O_EXCL, random part in the name.
struct TempFile {
  int fd = -1;
  std::string path;
};
// Creates dir/prefix<random>suffix with mode 0600. Errors unwrapped (FromErrno).
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix);

// Writes all of data to fd (retrying short writes and EINTR).
Error WriteAll(int fd, std::string_view data);

// Writes data to path through a temporary file in the same folder: create, chmod(mode), write,
// fsync, close, rename. On every failure the temporary file is removed and the old file stays.
// Error texts: "creating temporary file for <path>: …", "writing <tmp>: …", "replacing <path>: …".
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view temp_prefix = ".tmp-", std::string_view temp_suffix = "");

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
