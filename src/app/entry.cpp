#include "app/entry.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/strings.h"
#include "build_settings.h"

namespace orvel::app {

const char* const kUsage = kMacTexts.Usage;

const Settings& BuiltSettings() {
  // Built on the first call, so code that runs during static initialisation can use it too; the
  // reference stays valid until the program exits.
  static const Settings s{settings::kSupabaseURL, settings::kAnonKey, settings::kOrvelURL,
                          settings::kVersion};
  return s;
}

std::vector<std::string> missingSettings(const Settings& s) {
  std::vector<std::string> out;
  // The order here is the order of the labels in the message.
  const std::pair<const char*, const std::string*> table[] = {
      {"Supabase URL", &s.SupabaseURL},
      {"anon key", &s.AnonKey},
      {"Orvel URL", &s.OrvelURL},
      {"version", &s.Version},
  };
  for (const auto& [label, value] : table) {
    if (base::TrimSpace(*value).empty()) out.emplace_back(label);
  }
  return out;
}

std::vector<std::string> missingSettings() { return missingSettings(BuiltSettings()); }

std::string SettingsMessage(const std::vector<std::string>& missing) {
  return "This copy of Orvel Agent was built without its settings (" + base::Join(missing, ", ") +
         "), so it cannot reach Orvel.\n\nPlease download Orvel Agent again from Orvel.";
}

const std::string& startDir() {
  // Runs once, so a later change of directory has no effect. If getcwd fails, the result stays
  // empty for good.
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }();
  return dir;
}

namespace {
// Taken at program start, before anything can change the working directory.
[[maybe_unused]] const bool kStartDirTaken = !startDir().empty();
}  // namespace

std::string resolveSelf(const std::string& reported, const std::string& cwd) {
  if (reported.empty()) return "";
  std::string abs = reported;
  if (abs[0] != '/') {
    if (cwd.empty()) return "";
    std::string rel = abs;
    // "./link" started in "/d" becomes "/d/link".
    if (rel.rfind("./", 0) == 0) rel = rel.substr(2);
    abs = cwd + "/" + rel;
  }
  char buf[PATH_MAX];
  // realpath needs the file to exist. If it fails, the absolute path is returned with its links
  // unresolved.
  if (::realpath(abs.c_str(), buf) != nullptr) return buf;
  return abs;
}

std::pair<std::string, bool> BundleOf(const std::string& exe) {
  std::string clean = base::CleanPath(exe);
  std::string macos = base::DirName(clean);
  std::string contents = base::DirName(macos);
  std::string bundle = base::DirName(contents);
  // The comparison is case-sensitive. The size check comes first because the subtraction would
  // wrap for a shorter text.
  if (base::BaseName(macos) == "MacOS" && base::BaseName(contents) == "Contents" &&
      bundle.size() > 4 && bundle.compare(bundle.size() - 4, 4, ".app") == 0) {
    return {bundle, true};
  }
  return {"", false};
}

int Main(std::vector<std::string> args, const std::string& self, const Settings& settings,
         const Modes& modes, std::ostream& out, std::ostream& err, const Texts& texts) {
  std::erase_if(args, [](const std::string& a) { return a.rfind("-psn_", 0) == 0; });
  auto [bundle, inBundle] = BundleOf(self);
  if (inBundle && (args.empty() || (args.size() == 1 && args[0] == "--background"))) {
    return modes.runApp(self, bundle, !args.empty());
  }
  if (args.empty()) {
    out << texts.Usage;
    return 0;
  }
  if (args.size() > 1) {
    out << texts.Usage;
    return 2;
  }
  const std::string& a = args[0];
  if (a == "--version" || a == "-v") {
    out << "Orvel Agent " << settings.Version << "\n";
    return 0;
  }
  if (a == "--link" || a == "--install" || a == "--background") {
    auto missing = missingSettings(settings);
    if (!missing.empty()) {
      err << SettingsMessage(missing) << "\n";
      return 2;
    }
    if (a == "--link") return modes.runLink();
    if (a == "--install") return modes.runInstall(self, inBundle);
    return modes.runBackground();
  }
  if (a == "--remote-on" || a == "--remote-off" || a == "--remote-apps" || a == "--remote-log") {
    return modes.runRemote(a);
  }
  if (a == "--uninstall") return modes.runUninstall();
  out << texts.Usage;
  return (a == "--help" || a == "-h" || a == "help") ? 0 : 2;
}

}  // namespace orvel::app
