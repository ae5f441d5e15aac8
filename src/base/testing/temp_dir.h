// For tests: a fresh folder under TMPDIR, removed with everything in it when the test ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace orvel::base::testing {

class TempDir {
 public:
  TempDir() {
    const char* env = std::getenv("TMPDIR");
    // Short, so that socket paths inside it fit.
    std::string tmpl = std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/orvel-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders a test made read-only would stop the removal.
    ::chmod(path_.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The cleaned path of rel inside the folder.
  std::string operator/(std::string_view rel) const { return JoinPath(path_, rel); }

  // Writes rel (making its folders) and gives its full path.
  std::string Write(std::string_view rel, std::string_view content) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  // Makes rel with its parents and gives its full path.
  std::string Mkdir(std::string_view rel) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace orvel::base::testing
