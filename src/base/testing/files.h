// For tests: small file helpers that never fail the test themselves.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace orvel::base::testing {

// The permission bits of path (not following a link), or 0 when it is missing.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Writes data to path with this mode, making its folders.
inline void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  (void)MkdirAll(DirName(path), 0755);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

// The content of path, or "<missing>".
inline std::string readFile(const std::string& path) {
  Result<std::string> r = ReadFile(path, 64 << 20);
  return r.ok() ? *r : std::string("<missing>");
}

// The names in dir, sorted, without "." and ".."; empty when it cannot be listed.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvel::base::testing
