#include "appmodel/placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"

namespace orvel::appmodel {

namespace {

constexpr const char* kSystemApplications = "/Applications";
constexpr const char* kProbePrefix = ".orvel-agent-probe-";
constexpr const char* kStagingPrefix = ".orvel-agent-";
constexpr const char* kOldName = "old.app";

base::Error errnoAt(const char* op, const std::string& path) {
  return base::Wrapf(base::FromErrno(errno), "{} {}", op, path);
}

base::Error systemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return base::Wrapf(base::FromErrno(errno), "rename {} {}", from, to);
}

// Names in a folder, in byte order.
base::Result<std::vector<std::string>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errnoAt("open", dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (base::Result<std::vector<std::string>> names = readDir(path); names.ok()) {
      for (const std::string& n : *names) removeAll(base::JoinPath(path, n));
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

base::Error copyEntry(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return errnoAt("lstat", source);
  const unsigned perm = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode)) {
    if (base::Error e = base::MkdirAll(target, perm | 0700); e) return e;
    base::Result<std::vector<std::string>> names = readDir(source);
    if (!names.ok()) return names.error();
    for (const std::string& n : *names) {
      if (base::Error e = copyEntry(base::JoinPath(source, n), base::JoinPath(target, n)); e) {
        return e;
      }
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(source.c_str(), link.data(), link.size());
    if (n < 0) return errnoAt("readlink", source);
    link.resize(static_cast<std::size_t>(n));
    if (::symlink(link.c_str(), target.c_str()) != 0) return errnoAt("symlink", target);
    return {};
  }
  if (S_ISREG(st.st_mode)) return detail::copyFile(source, target, perm);
  return base::Errorf("{}: unexpected kind of file", source);
}

}  // namespace

bool Translocated(const std::string& path) { return base::Contains(path, "/AppTranslocation/"); }

bool InApplications(const std::string& bundle, const std::string& home) {
  std::string parent = base::DirName(base::CleanPath(bundle));
  if (parent == kSystemApplications) return true;
  return !home.empty() && parent == base::JoinPath(home, "Applications");
}

std::string StartPlan::Text() const {
  return fmt::format(
      "{{StopOther:{} LockWait:{} WriteLaunchAgent:{} LoadLaunchAgent:{} LinkNow:{} OfferMove:{}}}",
      StopOther, base::FormatDuration(LockWait), WriteLaunchAgent, LoadLaunchAgent, LinkNow,
      OfferMove);
}

StartPlan PlanStart(const StartFacts& f) {
  using std::chrono::seconds;
  StartPlan p;
  p.LinkNow = !f.Linked;
  p.OfferMove = !f.InApplications;
  if (f.AtLogin) {
    // Never links, offers or loads; only points a service that runs elsewhere back at this app.
    p = StartPlan{};
    p.LockWait = seconds(5);
    p.WriteLaunchAgent = f.AgentInstalled && !f.AppInstalled && !f.Translocated;
  } else if (f.Translocated) {
    p.LockWait = seconds(3);
    p.OfferMove = true;
  } else if (f.AutostartOff || f.AppInstalled) {
    p.LockWait = seconds(3);
  } else if (f.AgentInstalled) {
    // Another program's service: stop it first, then wait for its lock.
    p.StopOther = true;
    p.LockWait = seconds(10);
    p.WriteLaunchAgent = p.LoadLaunchAgent = true;
  } else {
    p.LockWait = seconds(3);
    p.WriteLaunchAgent = p.LoadLaunchAgent = true;
  }
  return p;
}

std::string ApplicationsDir(const std::string& home) {
  return detail::applicationsDir(home, kSystemApplications);
}

base::Result<std::string> MoveBundle(const std::string& bundle, const std::string& folder) {
  return detail::moveBundle(bundle, folder, systemRename);
}

namespace detail {

std::string applicationsDir(const std::string& home, const std::string& system) {
  base::Result<base::TempFile> probe = base::CreateTemp(system, kProbePrefix, "");
  if (probe.ok()) {
    probe->fd.reset();
    ::unlink(probe->path.c_str());
    return system;
  }
  return base::JoinPath(home, "Applications");
}

base::Error copyTree(const std::string& source, const std::string& target) {
  return copyEntry(source, target);
}

base::Error copyFile(const std::string& source, const std::string& target, unsigned permission) {
  // The entry was a regular file when listed; if it was swapped since, a pipe must not hang the
  // copy and a link is not followed.
  auto opened = base::OpenRegular(source, O_RDONLY | O_NOFOLLOW);
  if (!opened.ok()) return base::Wrapf(opened.error(), "open {}", source);
  const int in = opened->get();
  base::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      static_cast<mode_t>(permission)));
  if (out.get() < 0) return errnoAt("open", target);
  std::vector<base::Error> errs;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errs.push_back(errnoAt("read", source));
      break;
    }
    if (n == 0) break;
    if (base::Error e =
            base::WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
        e) {
      errs.push_back(e);
      break;
    }
  }
  // Closed by hand: a failed close is a failed copy.
  if (::close(out.release()) != 0) errs.push_back(errnoAt("close", target));
  // The create mode went through the umask; the copy keeps the source's bits exactly.
  if (::chmod(target.c_str(), static_cast<mode_t>(permission)) != 0) {
    errs.push_back(errnoAt("chmod", target));
  }
  opened->reset();
  if (errs.empty()) return {};
  std::string text;
  for (const base::Error& e : errs) text += (text.empty() ? "" : "\n") + e.message();
  return base::Wrapf(base::Error::WithCause(text, errs.front()), "copying {}", source);
}

void removeOurs(const std::string& path) {
  if (path.empty()) return;
  if (!base::BaseName(path).starts_with(kStagingPrefix)) return;
  removeAll(path);
}

base::Result<std::string> moveBundle(const std::string& bundle, const std::string& folder,
                                     const RenameFunc& rename) {
  if (!bundle.ends_with(".app")) return base::Errorf("{} is not an app", bundle);
  const std::string dest = base::JoinPath(folder, kBundleName);
  if (base::CleanPath(bundle) == dest) return dest;
  if (base::Error e = base::MkdirAll(folder, 0755); e) {
    return base::Wrapf(e, "creating {}", folder);
  }

  std::string staging;
  for (int attempt = 0; attempt < 20 && staging.empty(); ++attempt) {
    base::Result<std::string> digits = base::RandomHex(8);
    if (!digits.ok()) return base::Wrapf(digits.error(), "writing in {}", folder);
    std::string p = base::JoinPath(folder, kStagingPrefix + *digits);
    if (::mkdir(p.c_str(), 0700) == 0) {
      staging = p;
    } else if (errno != EEXIST || attempt == 19) {
      return base::Wrapf(base::FromErrno(errno), "writing in {}", folder);
    }
  }
  // Goes on every way out, unless it still holds the only copy of the old bundle.
  bool keepStaging = false;
  struct Cleanup {
    const std::string& path;
    const bool& keep;
    ~Cleanup() {
      if (!keep) removeOurs(path);
    }
  } cleanup{staging, keepStaging};

  const std::string staged = base::JoinPath(staging, kBundleName);
  if (base::Error e = copyTree(bundle, staged); e) return e;

  const std::string old = base::JoinPath(staging, kOldName);
  bool movedOld = false;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) {
    if (base::Error e = rename(dest, old); e) return base::Wrapf(e, "replacing {}", dest);
    movedOld = true;
  }
  if (base::Error e = rename(staged, dest); e) {
    base::Error failed = base::Wrapf(e, "putting the app in {}", folder);
    if (!movedOld) return failed;
    // Put the old bundle back rather than lose it with the staging folder.
    if (base::Error back = rename(old, dest); back) {
      keepStaging = true;
      return base::Error::WithCause(fmt::format("{} (the previous app is kept in {})", failed, old),
                                    failed);
    }
    return failed;
  }
  return dest;
}

}  // namespace detail

}  // namespace orvel::appmodel
