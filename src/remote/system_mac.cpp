// The macOS system: power, media, volume and opening through the system's own tools, input
// through CoreGraphics. Portable code: the tools come through a runner, the frameworks through a
// loader, so it is tested anywhere.
#include <sys/stat.h>

#include "base/strings.h"
#include "remote/detail.h"

namespace orvel::remote::detail {

namespace {

// Absolute paths, so the tool that runs does not depend on PATH. The tests compare them character
// by character.
constexpr const char* kPmset = "/usr/bin/pmset";
constexpr const char* kOsascript = "/usr/bin/osascript";
constexpr const char* kOpen = "/usr/bin/open";
constexpr const char* kPgrep = "/usr/bin/pgrep";

class macSystem final : public System {
 public:
  macSystem(base::Logger log, base::Runner runner, CoreGraphicsLoader load, base::NowFunc now)
      : runner_(std::move(runner)), input_(std::move(load), log, std::move(now)) {}

  // Fixed answers, with no probing: Input stays true even when CoreGraphics cannot be loaded or
  // the permission is missing. Those cases show up as errors of the input calls.
  remote::Caps Caps() override { return {"darwin", true, true, true, true}; }

  // stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
  // behind a folder this user may not search.
  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  base::Error Power(const std::string& action) override {
    if (action == "lock") return run(kPmset, {"displaysleepnow"});
    if (action == "sleep") return run(kPmset, {"sleepnow"});
    if (action == "restart") return osascript("tell application \"System Events\" to restart");
    if (action == "shutdown") return osascript("tell application \"System Events\" to shut down");
    return ErrNotAvailable();
  }

  base::Error Media(const std::string& action) override {
    if (action == "volume_up") {
      // The script reads and writes the volume in one run, so no level is kept here: from 50 this
      // step gives 56.
      return osascript("set volume output volume (((output volume of (get volume settings)) + 6))");
    }
    if (action == "volume_down") {
      return osascript("set volume output volume (((output volume of (get volume settings)) - 6))");
    }
    if (action == "mute") {
      return osascript("set volume output muted (not (output muted of (get volume settings)))");
    }
    // The AppleScript command for the player. An unknown action returns before any process is
    // looked up.
    std::string word;
    if (action == "play_pause") {
      word = "playpause";
    } else if (action == "next") {
      word = "next track";
    } else if (action == "previous") {
      word = "previous track";
    } else {
      return ErrNotAvailable();
    }
    // The order is the priority: with both running, only Spotify gets the command. The check comes
    // first because telling an application to do something would start it.
    for (const char* player : {"Spotify", "Music"}) {
      if (running(player)) {
        return osascript(std::string("tell application \"") + player + "\" to " + word);
      }
    }
    // The longer message keeps ErrNotAvailable as its cause, so Is() still matches.
    return base::Error::WithCause(
        ErrNotAvailable().message() + ": neither Spotify nor Music is running on this Mac",
        ErrNotAvailable());
  }

  base::Error SetVolume(int level) override {
    return osascript("set volume output volume " + std::to_string(level));
  }

  base::Error Open(const std::string& target, const std::vector<std::string>& args) override {
    // The test ignores case, so "Game.APP" counts as a bundle too.
    if (base::ToLowerASCII(target).ends_with(".app")) {
      std::vector<std::string> a{"-a", target};
      if (!args.empty()) {
        // What follows --args goes to the app. Without it, open would take an argument such as
        // "-w" as its own option.
        a.push_back("--args");
        a.insert(a.end(), args.begin(), args.end());
      }
      return run(kOpen, a);
    }
    // "--" ends the options, so a target that begins with a dash is still read as a target. The
    // arguments are dropped here; only bundles get them.
    return run(kOpen, {"--", target});
  }

  base::Error Key(const std::string& name) override { return input_.Key(name); }
  base::Error MouseButton(const std::string& name, bool down) override {
    return input_.MouseButton(name, down);
  }
  base::Error MouseMove(int dx, int dy) override { return input_.MouseMove(dx, dy); }
  base::Error Scroll(int dx, int dy) override { return input_.Scroll(dx, dy); }
  base::Error TypeText(const std::string& text) override { return input_.TypeText(text); }

 private:
  // Runs a tool to its end, not bound to any caller's context: a power action or a script must
  // not be cut off half-way.
  base::Error run(const std::string& program, std::vector<std::string> args) {
    auto r = runner_(base::Context::Background(), base::Command{program, std::move(args)});
    if (!r.err) return {};
    // The tool's output often holds the real reason, so it is trimmed and put in brackets after
    // the runner's error.
    return base::Error::WithCause(fmt::format("{}: {} ({})", program, r.err.message(),
                                              base::ForLog(base::TrimSpace(r.output))),
                                  r.err);
  }

  base::Error osascript(const std::string& script) { return run(kOsascript, {"-e", script}); }

  // -x wants the whole process name to match. Any runner error counts as not running, including a
  // pgrep that could not start.
  bool running(const std::string& name) {
    auto r = runner_(base::Context::Background(), base::Command{kPgrep, {"-x", name}});
    return r.err.ok();
  }

  base::Runner runner_;
  // Lives as long as the system, so the outcome of the one framework load is shared by all input
  // calls.
  cgInput input_;
};

}  // namespace

std::shared_ptr<System> NewMacSystem(base::Logger log, base::Runner runner, CoreGraphicsLoader load,
                                     base::NowFunc now) {
  return std::make_shared<macSystem>(log, std::move(runner), std::move(load), std::move(now));
}

}  // namespace orvel::remote::detail
