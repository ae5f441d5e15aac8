// Helpers for this folder's tests.
#pragma once

#include "base/testing/temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvel::store::testing {

using TempDir = base::testing::TempDir;

// Opening with an error code means a missing or unreadable directory gives an empty list instead
// of throwing. The order is unspecified, so sort before comparing.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// Permission bits only; a failed stat also gives 0.
inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace orvel::store::testing
