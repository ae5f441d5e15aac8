#include "service/launchd_mac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/strings.h"
#include "service/plist_mac.h"

namespace orvel::service {

namespace {

constexpr const char* kAutostartOffText =
    "The owner turned off \"start with the Mac\" in Orvel Agent's menu.\n";
constexpr auto kOpenTimeout = std::chrono::seconds(20);
// The program copied by a terminal install is read whole; ours is a few MiB.
constexpr std::int64_t kMaxProgramBytes = 256 << 20;
// The property list we write is under 2 KiB; a larger one is not ours.
constexpr std::int64_t kMaxPlistBytes = 1 << 20;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes a file or an empty folder; a missing one is no failure. The error carries no path.
base::Error remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  // rmdir of a file says ENOTDIR on every system; then the unlink error is the real one.
  return base::FromErrno(rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

base::Error createDir(const std::string& dir, mode_t mode) {
  if (base::Error e = base::MkdirAll(dir, mode); e) return base::Wrapf(e, "creating {}", dir);
  return {};
}

std::string marker(const Env& env) { return base::JoinPath(env.Dir, kAutostartOffName); }

void bootoutOrUnload(const Env& env) {
  if (env.run("launchctl", {"bootout", env.serviceTarget()}).err) {
    (void)env.run("launchctl", {"unload", env.PlistPath()});
  }
}

base::Error uninstall(const Env& env, bool stop) {
  if (stop) bootoutOrUnload(env);
  return detail::removeFiles(env, {env.PlistPath()});
}

}  // namespace

namespace detail {

base::Error copyProgram(const Env& env, const std::string& program) {
  std::string target = env.InstallPath();
  if (samePlace(program, target)) return {};
  base::Result<std::string> bytes = base::ReadFile(program, kMaxProgramBytes);
  if (!bytes.ok()) return base::Wrapf(bytes.error(), "reading {}", program);
  if (base::Error e = writeAtomic(target, *bytes, 0755); e) return e;
  env.logf("installed the program in {}", env.Dir);
  return {};
}

base::Error removeFiles(const Env& env, std::vector<std::string> paths) {
  paths.push_back(env.InstallPath());
  for (const char* name :
       {"agent.json", "agent.log", "launchd.log", "agent.lock", kAutostartOffName, "agent.sock",
        "remote.json", "games.json", "remote-audit.jsonl"}) {
    paths.push_back(base::JoinPath(env.Dir, name));
  }
  base::Error first;
  for (const std::string& p : paths) {
    if (base::Error e = remove(p); e && !first) first = base::Wrapf(e, "removing {}", p);
  }
  // Stays when something else is left in it.
  (void)::rmdir(env.Dir.c_str());
  return first;
}

}  // namespace detail

base::Error Install(const Env& env, const std::string& program) {
  if (base::Error e = createDir(env.Dir, 0700); e) return e;
  std::string target = env.InstallPath();
  if (base::Error e = detail::copyProgram(env, program); e) return e;
  std::string plistPath = env.PlistPath();
  if (base::Error e = createDir(base::DirName(plistPath), 0755); e) return e;
  if (base::Error e = detail::writeAtomic(
          plistPath, Plist(target, base::JoinPath(env.Dir, "launchd.log")), 0644);
      e) {
    return e;
  }
  return env.load(plistPath);
}

base::Error InstallApp(const Env& env, const std::string& exe, bool load) {
  if (base::Error e = createDir(env.Dir, 0700); e) return e;
  std::string plistPath = env.PlistPath();
  if (base::Error e = createDir(base::DirName(plistPath), 0755); e) return e;
  if (base::Error e = detail::writeAtomic(plistPath, env.AppPlist(exe), 0644); e) return e;
  if (base::Error e = remove(marker(env)); e) {
    env.logf("could not remove {}: {}", kAutostartOffName, e);
  }
  std::string copy = env.InstallPath();
  if (!detail::samePlace(exe, copy)) {
    if (::unlink(copy.c_str()) == 0) {
      env.logf("removed the program of the Terminal install ({}); the link to Orvel is kept", copy);
    } else if (errno != ENOENT) {
      env.logf("could not remove the old program {}: {}", copy, base::FromErrno(errno));
    }
  }
  if (!load) return {};
  return env.load(plistPath);
}

bool AppInstalled(const Env& env, const std::string& exe) {
  base::Result<std::string> bytes = base::ReadFile(env.PlistPath(), kMaxPlistBytes);
  return bytes.ok() && *bytes == env.AppPlist(exe);
}

bool Installed(const Env& env) { return exists(env.PlistPath()); }

base::Error RemoveAutostart(const Env& env, bool stop) {
  if (base::Error e = createDir(env.Dir, 0700); e) return e;
  // Written before the property list goes, so the start plan never writes it back meanwhile.
  std::string path = marker(env);
  // Not through a link: emptying the marker must never empty some other file.
  auto opened = base::OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!opened.ok()) return base::Wrapf(opened.error(), "writing {}", kAutostartOffName);
  base::Error werr = base::WriteAll(opened->get(), kAutostartOffText);
  // Closed by hand: a failed close is a failed write of the marker.
  if (::close(opened->release()) != 0 && !werr) werr = base::FromErrno(errno);
  if (werr) return base::Wrapf(werr, "writing {}", kAutostartOffName);

  if (stop) (void)env.run("launchctl", {"bootout", env.serviceTarget()});
  std::string plistPath = env.PlistPath();
  if (base::Error e = remove(plistPath); e) return base::Wrapf(e, "removing {}", plistPath);
  return {};
}

bool AutostartOff(const Env& env) { return exists(marker(env)); }

void Stop(const Env& env) { bootoutOrUnload(env); }

base::Error Restart(const Env& env) {
  if (!Installed(env)) return {};
  RunOutput r = env.run("launchctl", {"kickstart", "-k", env.serviceTarget()});
  if (!r.err) return {};
  return base::Error::WithCause(
      fmt::format("restarting the agent: {} ({})", r.err, base::ForLog(r.output)), r.err);
}

base::Error Uninstall(const Env& env) { return uninstall(env, true); }

base::Error UninstallSelf(const Env& env) { return uninstall(env, false); }

base::Error OpenURL(const std::string& url) { return OpenURLWith(SystemRunner(kOpenTimeout), url); }

base::Error XdgOpenURL(const std::string& url) {
  return OpenURLWith(SystemRunner(kOpenTimeout), url, "xdg-open");
}

base::Error OpenURLWith(const base::Runner& run, const std::string& url,
                        const std::string& opener) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return base::Errorf("refusing to open {}: not a web address", base::Quote(url));
  }
  Env env;
  env.Run = run;
  RunOutput r = env.run(opener, {url});
  if (!r.err) return {};
  return base::Error::WithCause(
      fmt::format("opening the browser: {} ({})", r.err, base::ForLog(r.output)), r.err);
}

}  // namespace orvel::service
