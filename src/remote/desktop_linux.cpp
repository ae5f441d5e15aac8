#include "remote/desktop_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "remote/detail.h"

namespace orvel::remote::detail {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr int kVolumeStep = 6;  // points of 100, as on a Mac

base::Error notAvailable(const std::string& why) {
  return base::Error::WithCause(ErrNotAvailable().message() + ": " + why, ErrNotAvailable());
}

// A bus refusal as the system errors of remote control: a permission refused is "not allowed",
// a service or method that is not there is "not available"; the bus's own words follow.
base::Error fromBus(const base::Error& err) {
  const auto* re = err.As<dbus::RemoteError>();
  if (re == nullptr) return err;
  static const char* const kDenied[] = {
      "org.freedesktop.DBus.Error.AccessDenied",
      "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
      "org.freedesktop.PolicyKit1.Error.NotAuthorized",
  };
  static const char* const kMissing[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown",   "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.UnknownMethod",    "org.freedesktop.DBus.Error.UnknownObject",
      "org.freedesktop.DBus.Error.UnknownInterface",
  };
  for (const char* n : kDenied) {
    if (re->name == n) {
      return base::Error::WithCause(ErrNotAllowed().message() + ": " + err.message(),
                                    base::Error::WithCause(err.message(), ErrNotAllowed()));
    }
  }
  for (const char* n : kMissing) {
    if (re->name == n) return notAvailable(err.message());
  }
  return err;
}

class desktopSystem final : public System {
 public:
  explicit desktopSystem(DesktopOptions o) : o_(std::move(o)) {
    if (!o_.runner) o_.runner = ToolRunner(true);
    if (!o_.launcher) o_.launcher = DesktopLaunch;
  }

  remote::Caps Caps() override {
    remote::Caps c{"linux", false, false, false, true};
    c.Input = o_.input && o_.input->Caps().Input;
    auto ctx = base::Context::Background();
    if (auto bus = o_.systemBus(); bus.ok()) {
      auto has = (*bus)->NameHasOwner(ctx, kLogind, o_.limit);
      c.Power = has.ok() && *has;
    }
    if (auto bus = o_.sessionBus(); bus.ok()) {
      auto players = playerNames(**bus);
      c.Media = players.ok() && !players->empty();
    }
    if (!c.Media) c.Media = audio().ok();
    return c;
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  base::Error Power(const std::string& action) override {
    const char* method = action == "sleep"      ? "Suspend"
                         : action == "restart"  ? "Reboot"
                         : action == "shutdown" ? "PowerOff"
                                                : nullptr;
    if (method == nullptr && action != "lock") return ErrNotAvailable();
    auto bus = o_.systemBus();
    if (!bus.ok()) return notAvailable(bus.error().message());
    auto ctx = base::Context::Background();
    if (method == nullptr) {
      auto session = sessionPath(**bus);
      if (!session.ok()) return session.error();
      auto r = (*bus)->Call(ctx, {kLogind, *session, "org.freedesktop.login1.Session", "Lock", {}},
                            o_.limit);
      return r.ok() ? base::Error() : fromBus(r.error());
    }
    // Not interactive: nobody sits at this machine to answer a password prompt.
    auto r = (*bus)->Call(ctx, {kLogind, kLogindPath, kManager, method, {false}}, o_.limit);
    return r.ok() ? base::Error() : fromBus(r.error());
  }

  base::Error Media(const std::string& action) override {
    if (action == "volume_up") return volumeStep(+kVolumeStep);
    if (action == "volume_down") return volumeStep(-kVolumeStep);
    if (action == "mute") return mute();
    const char* method = action == "play_pause" ? "PlayPause"
                         : action == "next"     ? "Next"
                         : action == "previous" ? "Previous"
                                                : nullptr;
    if (method == nullptr) return ErrNotAvailable();
    auto bus = o_.sessionBus();
    if (!bus.ok()) return notAvailable("no media player is running");
    auto player = choosePlayer(**bus);
    if (!player.ok()) return player.error();
    auto r = (*bus)->Call(base::Context::Background(), {*player, kMprisPath, kPlayer, method, {}},
                          o_.limit);
    if (!r.ok()) return fromBus(r.error());
    std::lock_guard l(mu_);
    lastPlaying_ = *player;
    return {};
  }

  base::Error SetVolume(int level) override {
    auto a = audio();
    if (!a.ok()) return a.error();
    if (*a == server::pipewire) {
      return run("wpctl", {"set-volume", "@DEFAULT_AUDIO_SINK@", std::to_string(level) + "%"});
    }
    return run("pactl", {"set-sink-volume", "@DEFAULT_SINK@", std::to_string(level) + "%"});
  }

  // An executable (a path, or a name on PATH) runs with its arguments; anything else (a document,
  // a folder, a link such as steam://) goes to the desktop's opener, without the arguments, as a
  // Mac's open does.
  base::Error Open(const std::string& target, const std::vector<std::string>& args) override {
    if (target.empty()) return base::Error::New("an empty path");
    std::string program = base::LookPath(target);
    if (!program.empty()) {
      std::vector<std::string> a{"--fork", "--", program};
      a.insert(a.end(), args.begin(), args.end());
      return o_.launcher({"setsid", a});
    }
    if (!base::Contains(target, "://") && !Exists(target)) {
      return base::Wrapf(base::ErrNotExist(), "{}", target);
    }
    return o_.launcher({"setsid", {"--fork", "--", "xdg-open", target}});
  }

  base::Error Key(const std::string& name) override { return input().Key(name); }
  base::Error MouseButton(const std::string& name, bool down) override {
    return input().MouseButton(name, down);
  }
  base::Error MouseMove(int dx, int dy) override { return input().MouseMove(dx, dy); }
  base::Error Scroll(int dx, int dy) override { return input().Scroll(dx, dy); }
  base::Error TypeText(const std::string& text) override { return input().TypeText(text); }

 private:
  enum class server { pipewire, pulse };

  System& input() { return *o_.input; }

  base::Error run(const std::string& tool, std::vector<std::string> args) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o_.limit);
    auto r = o_.runner(ctx, base::Command{tool, std::move(args)});
    cancel();
    if (!r.err) return {};
    if (r.err.Is(base::ErrNotExist())) return notAvailable(tool + " is not installed");
    return base::Error::WithCause(
        fmt::format("{}: {} ({})", tool, r.err.message(), base::ForLog(base::TrimSpace(r.output))),
        r.err);
  }

  base::Result<std::string> output(const std::string& tool, std::vector<std::string> args) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o_.limit);
    auto r = o_.runner(ctx, base::Command{tool, std::move(args)});
    cancel();
    if (r.err) return r.err;
    return r.output;
  }

  // PipeWire when wpctl reaches it, else PulseAudio (or PipeWire's stand-in for it) when pactl
  // does.
  base::Result<server> audio() {
    if (output("wpctl", {"get-volume", "@DEFAULT_AUDIO_SINK@"}).ok()) return server::pipewire;
    if (output("pactl", {"get-sink-volume", "@DEFAULT_SINK@"}).ok()) return server::pulse;
    return notAvailable("no audio server is running");
  }

  base::Error volumeStep(int delta) {
    auto a = audio();
    if (!a.ok()) return a.error();
    std::string step = std::to_string(std::abs(delta)) + (delta > 0 ? "%+" : "%-");
    if (*a == server::pipewire) {
      // Held at 100 %, the top of the Mac's scale.
      return run("wpctl", {"set-volume", "--limit", "1.0", "@DEFAULT_AUDIO_SINK@", step});
    }
    if (delta < 0) {
      return run("pactl",
                 {"set-sink-volume", "@DEFAULT_SINK@", "-" + std::to_string(-delta) + "%"});
    }
    // pactl goes past 100 %: read the level and set the sum, held at 100.
    auto out = output("pactl", {"get-sink-volume", "@DEFAULT_SINK@"});
    if (!out.ok()) return out.error();
    int level = pulseLevel(*out);
    return run("pactl", {"set-sink-volume", "@DEFAULT_SINK@",
                         std::to_string(std::min(100, level + delta)) + "%"});
  }

  base::Error mute() {
    auto a = audio();
    if (!a.ok()) return a.error();
    if (*a == server::pipewire) return run("wpctl", {"set-mute", "@DEFAULT_AUDIO_SINK@", "toggle"});
    return run("pactl", {"set-sink-mute", "@DEFAULT_SINK@", "toggle"});
  }

  // The first percentage in pactl's "Volume: front-left: 65536 / 100% / 0.00 dB, ..." (0 when
  // there is none).
  static int pulseLevel(std::string_view out) {
    auto pct = out.find('%');
    if (pct == std::string_view::npos) return 0;
    auto start = pct;
    while (start > 0 && out[start - 1] >= '0' && out[start - 1] <= '9') start--;
    auto v = base::ParseInt64(out.substr(start, pct - start));
    return v ? static_cast<int>(std::clamp<std::int64_t>(*v, 0, 1000)) : 0;
  }

  base::Result<std::vector<std::string>> playerNames(dbus::Bus& bus) {
    auto names = bus.ListNames(base::Context::Background(), o_.limit);
    if (!names.ok()) return names.error();
    std::vector<std::string> players;
    for (auto& n : *names) {
      if (n.starts_with(kMprisPrefix)) players.push_back(n);
    }
    std::sort(players.begin(), players.end());
    return players;
  }

  // The player that is playing, else the one that played last, else one that is paused, else
  // the first.
  base::Result<std::string> choosePlayer(dbus::Bus& bus) {
    auto players = playerNames(bus);
    if (!players.ok()) return notAvailable("no media player is running");
    if (players->empty()) return notAvailable("no media player is running");
    std::string paused;
    for (const auto& p : *players) {
      auto st = bus.Property(base::Context::Background(), p, kMprisPath, kPlayer, "PlaybackStatus",
                             o_.limit);
      if (!st.ok()) continue;
      if (st->text == "Playing") {
        std::lock_guard l(mu_);
        lastPlaying_ = p;
        return p;
      }
      if (st->text == "Paused" && paused.empty()) paused = p;
    }
    {
      std::lock_guard l(mu_);
      if (std::find(players->begin(), players->end(), lastPlaying_) != players->end()) {
        return lastPlaying_;
      }
    }
    return paused.empty() ? players->front() : paused;
  }

  // This process's login session, else the user's session that is active, else the user's
  // first (an agent started as a user service belongs to no session itself).
  base::Result<std::string> sessionPath(dbus::Bus& bus) {
    auto ctx = base::Context::Background();
    auto own = bus.Call(
        ctx,
        {kLogind, kLogindPath, kManager, "GetSessionByPID", {static_cast<std::uint32_t>(o_.pid)}},
        o_.limit);
    if (own.ok() && !own->empty() && !(*own)[0].text.empty()) return (*own)[0].text;
    auto list = bus.Call(ctx, {kLogind, kLogindPath, kManager, "ListSessions", {}}, o_.limit);
    if (!list.ok()) return fromBus(list.error());
    std::string first;
    if (!list->empty()) {
      // a(susso): id, uid, user name, seat, object path
      for (const auto& s : (*list)[0].items) {
        if (s.items.size() != 5 || s.items[1].number != static_cast<std::int64_t>(o_.uid)) continue;
        const std::string& path = s.items[4].text;
        auto active =
            bus.Property(ctx, kLogind, path, "org.freedesktop.login1.Session", "Active", o_.limit);
        if (active.ok() && active->flag) return path;
        if (first.empty()) first = path;
      }
    }
    if (!first.empty()) return first;
    return notAvailable("no login session to lock");
  }

  DesktopOptions o_;
  std::mutex mu_;
  std::string lastPlaying_ GUARDED_BY(mu_);
};

}  // namespace

base::Error DesktopLaunch(const base::Command& c) {
  base::ProcessOptions o;
  o.argv.push_back(c.name);
  o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
  o.capture = false;
  // setsid --fork returns once the program is on its own; the limit only guards setsid itself.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto r = base::RunProcess(ctx, o);
  cancel();
  return r.err ? base::Wrapf(r.err, "starting {}", c.args.size() > 2 ? c.args[2] : c.name)
               : base::Error();
}

std::shared_ptr<System> NewDesktopSystem(DesktopOptions o) {
  return std::make_shared<desktopSystem>(std::move(o));
}

}  // namespace orvel::remote::detail
