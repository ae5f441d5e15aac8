// Helpers for this folder's tests.
#pragma once

#include "base/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace orvel::macapp::testing {

using TempDir = base::testing::TempDir;

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  (void)base::MkdirAll(base::DirName(path), 0755);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  base::Result<std::string> r = base::ReadFile(path);
  return r.ok() ? *r : std::string("<missing>");
}

}  // namespace orvel::macapp::testing
