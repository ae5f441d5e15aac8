// Atomic writes and path comparison for the files of the login service.
#include "base/files.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "service/launchd_mac.h"

namespace orvel::service::detail {

base::Error writeAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string prefix = base::BaseName(path) + ".";
  base::Error e = base::WriteFileAtomic(path, data, static_cast<mode_t>(mode),
                                        {.tempPrefix = prefix, .tempSuffix = ".tmp"});
  // Every failure before the rename reads as a failure to write the file itself.
  if (const auto* f = e.As<base::AtomicFailure>();
      f != nullptr && f->step != base::AtomicFailure::kReplace) {
    return base::Wrapf(f->cause, "writing {}", path);
  }
  return e;
}

bool samePlace(const std::string& a, const std::string& b) {
  auto resolve = [](const std::string& p, std::string& out) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return false;
    out = buf;
    return true;
  };
  std::string ra, rb;
  if (resolve(a, ra) && resolve(b, rb)) return ra == rb;
  return base::CleanPath(a) == base::CleanPath(b);
}

}  // namespace orvel::service::detail
