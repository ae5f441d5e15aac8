#include "service/systemd_linux.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "service/launchd_mac.h"

namespace orvel::service {

namespace {

bool plainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '=';
}

base::Error createDir(const std::string& dir, mode_t mode) {
  if (base::Error e = base::MkdirAll(dir, mode); e) return base::Wrapf(e, "creating {}", dir);
  return {};
}

RunOutput systemctl(const Env& env, std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return env.run("systemctl", std::move(args));
}

// "systemctl could not <what>: <error> (<output>)", the output escaped and cut short.
base::Error failed(const char* what, const RunOutput& r) {
  return base::Error::WithCause(
      fmt::format("systemctl could not {}: {} ({})", what, r.err, base::ForLog(r.output)), r.err);
}

// The state folder the service finds by itself, with nothing in its environment; any other is
// named in the unit, so the service and the terminal share one folder.
bool defaultStateDir(const Env& env) {
  return detail::samePlace(
      env.Dir,
      base::JoinPath(base::JoinPath(base::JoinPath(env.Home, ".local"), "state"), "orvel-agent"));
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return base::JoinPath(buf, path);
}

}  // namespace

namespace detail {

std::string unitWord(const std::string& s) {
  bool plain = !s.empty();
  for (unsigned char c : s) plain = plain && plainChar(c);
  if (plain) return s;
  // Quoted, with every byte that systemd would read otherwise escaped: specifiers (%), quotes and
  // backslashes, and control or non-ASCII bytes as \xNN. A "$" stays: systemd expands variables in
  // a command's arguments, never in the program's path or an Environment= value.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '%') {
      out += "%%";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace detail

std::string Unit(const std::string& program, const std::string& stateDir) {
  std::string env;
  if (!stateDir.empty()) {
    env = "Environment=" + detail::unitWord("ORVEL_AGENT_HOME=" + stateDir) + "\n";
  }
  return "[Unit]\n"
         "Description=Orvel Agent\n"
         "Documentation=man:orvel-agent(1)\n"
         "\n"
         "[Service]\n" +
         env + "ExecStart=" + detail::unitWord(program) +
         " --background\n"
         // What launchd's keep-alive and 30-second throttle do on a Mac.
         "Restart=on-failure\n"
         "RestartSec=30\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

bool PackagedPlace(const std::string& program) {
  std::string dir = base::DirName(base::CleanPath(program));
  return dir == "/usr/bin" || dir == "/usr/local/bin";
}

base::Result<UnitInstall> InstallUnit(const Env& env, const std::string& program) {
  UnitInstall out;
  bool inPlace = PackagedPlace(program);
  // The unit needs an absolute path; the state folder may have been given as a relative one.
  out.program = inPlace ? base::CleanPath(program) : absolute(env.InstallPath());
  // systemd refuses such a program whatever the quoting; say so before anything is written.
  for (unsigned char c : out.program) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return base::Errorf(
          "systemd cannot start a program whose path holds a control character, a quote or a "
          "backslash: {}",
          base::Quote(out.program));
    }
  }
  if (base::Error e = createDir(env.Dir, 0700); e) return e;
  if (!inPlace) {
    if (base::Error e = detail::copyProgram(env, program); e) return e;
  } else if (std::string copy = env.InstallPath(); base::FileExists(copy)) {
    // An earlier install's copy is no longer what runs; the link stays.
    if (base::Error e = base::RemoveFile(copy); e) {
      env.logf("could not remove the old program {}: {}", copy, e);
    } else {
      env.logf("removed the program of the earlier install ({}); the link to Orvel is kept", copy);
    }
  }
  std::string unitPath = env.UnitPath();
  // Folders of the user's configuration are the user's own.
  if (base::Error e = createDir(base::DirName(unitPath), 0700); e) return e;
  std::string unit = Unit(out.program, defaultStateDir(env) ? "" : absolute(env.Dir));
  if (base::Error e = detail::writeAtomic(unitPath, unit, 0644); e) return e;

  if (RunOutput r = systemctl(env, {"daemon-reload"}); r.err) {
    return failed("reload the user services", r);
  }
  // enable --now leaves a running copy alone; one that runs an older unit must start again.
  bool wasActive = systemctl(env, {"is-active", kUnitName}).output == "active";
  if (RunOutput r = systemctl(env, {"enable", "--now", kUnitName}); r.err) {
    return failed("start the agent", r);
  }
  if (wasActive) {
    if (RunOutput r = systemctl(env, {"restart", kUnitName}); r.err) {
      return failed("restart the agent", r);
    }
  }
  RunOutput linger =
      env.run("loginctl", {"show-user", std::to_string(env.UID), "--property=Linger", "--value"});
  out.lingering = !linger.err && linger.output == "yes";
  return out;
}

bool UnitInstalled(const Env& env) { return base::FileExists(env.UnitPath()); }

base::Error UninstallUnit(const Env& env) {
  // A unit that is not there (or a user manager that is not running) leaves nothing to stop.
  (void)systemctl(env, {"disable", "--now", kUnitName});
  std::string unitPath = env.UnitPath();
  base::Error first = base::RemoveFile(unitPath);
  (void)systemctl(env, {"daemon-reload"});
  base::Error rest = detail::removeFiles(env, {});
  return first ? first : rest;
}

base::Error RestartUnit(const Env& env) {
  if (!UnitInstalled(env) && !base::FileExists(kPackageUnitPath)) return {};
  RunOutput r = systemctl(env, {"try-restart", kUnitName});
  if (!r.err) return {};
  return base::Error::WithCause(
      fmt::format("restarting the agent: {} ({})", r.err, base::ForLog(r.output)), r.err);
}

}  // namespace orvel::service
