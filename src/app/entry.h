// The process entry: the build settings, the program's own path, and the choice of mode.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/texts.h"

namespace orvel::app {

// The four texts fixed at build time.
struct Settings {
  std::string SupabaseURL;
  std::string AnonKey;
  std::string OrvelURL;
  std::string Version;
};

// The settings this program was built with.
const Settings& BuiltSettings();

// The labels of the missing settings (empty or blank), in table order.
std::vector<std::string> missingSettings(const Settings& s);
std::vector<std::string> missingSettings();

// The settings message (without the final newline), naming the missing labels.
std::string SettingsMessage(const std::vector<std::string>& missing);

// The Mac program's usage text, byte-exact (kMacTexts.Usage).
extern const char* const kUsage;

// The absolute, link-resolved path of the program's own file; empty when unknown.
std::string selfPath();
// The working directory when the process started (empty when unreadable).
const std::string& startDir();
// selfPath's rule over a reported path and the working directory at start (for tests).
std::string resolveSelf(const std::string& reported, const std::string& cwd);

// Whether exe lies in an app bundle (".../X.app/Contents/MacOS/exe"): (bundle path, true).
std::pair<std::string, bool> BundleOf(const std::string& exe);

// The modes main can start; each returns the process exit status.
struct Modes {
  std::function<int(const std::string& self, const std::string& bundle, bool background)> runApp;
  std::function<int()> runLink;
  std::function<int(const std::string& self, bool inBundle)> runInstall;
  std::function<int()> runBackground;
  std::function<int()> runUninstall;
  std::function<int(const std::string& arg)> runRemote;
};

// Chooses and runs the mode for the process arguments (after the program name); the usage is
// texts.Usage.
int Main(std::vector<std::string> args, const std::string& self, const Settings& settings,
         const Modes& modes, std::ostream& out, std::ostream& err, const Texts& texts = kMacTexts);

}  // namespace orvel::app
