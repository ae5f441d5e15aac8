/*
 * Answers the commands queued for this machine and describes what it can do. Handle checks the
 * switch, parses the arguments and lets dispatch pick a method by kind; each method checks its own
 * arguments, acts through the injected System, Steam or Wake, and returns data or a Failure. The
 * list of startable entries is rebuilt on each request, and launch accepts only an id found in it.
 * The session commands are passed on to startSession and endSession, and finding the switch off
 * through Enabled() also ends a live session.
 */
#include "remote/remote.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "base/strings.h"
#include "remote/detail.h"
#include "remote/session.h"
#include "remote/wol.h"

namespace orvel::remote {

namespace {

// Covers the whole list. The user's own entries are added first, then Moonlight, then games, so
// games are the first to be left out.
constexpr std::size_t kMaxApps = 400;
constexpr std::size_t kMaxGameNameBytes = 80;
const char* const kMoonlightPaths[] = {"/Applications/Moonlight.app"};
const char* const kPowerActions[] = {"shutdown", "restart", "sleep", "lock"};
const char* const kMediaActions[] = {"play_pause", "next",        "previous",
                                     "volume_up",  "volume_down", "mute"};

// N is deduced from the array, so a table can grow without a length to keep in step. The
// comparison is by text, not by pointer.
template <std::size_t N>
bool inTable(const char* const (&table)[N], const std::string& name) {
  return std::any_of(std::begin(table), std::end(table), [&](const char* t) { return name == t; });
}

// Stands in when no system was given: it can do nothing.
class noSystem final : public System {
 public:
  // ErrNotAvailable becomes the code "unsupported" in done(), so callers need no null check.
  // Exists() is false, which also keeps Moonlight off the list.
  remote::Caps Caps() override { return {}; }
  bool Exists(const std::string&) override { return false; }
  base::Error Key(const std::string&) override { return ErrNotAvailable(); }
  base::Error Media(const std::string&) override { return ErrNotAvailable(); }
  base::Error MouseButton(const std::string&, bool) override { return ErrNotAvailable(); }
  base::Error MouseMove(int, int) override { return ErrNotAvailable(); }
  base::Error Open(const std::string&, const std::vector<std::string>&) override {
    return ErrNotAvailable();
  }
  base::Error Power(const std::string&) override { return ErrNotAvailable(); }
  base::Error Scroll(int, int) override { return ErrNotAvailable(); }
  base::Error SetVolume(int) override { return ErrNotAvailable(); }
  base::Error TypeText(const std::string&) override { return ErrNotAvailable(); }
};

// The outcome of a system action: its data, or the failure code its error maps to.
base::Result<Result> done(const base::Error& err, base::OrderedJson data) {
  // The action has already run when done() is called; its data is built beforehand by the caller
  // and dropped on failure.
  if (!err) return Result{std::move(data), {}};
  if (err.Is(ErrNotAvailable())) return Fail("unsupported", err.message());
  if (err.Is(ErrNotAllowed())) return Fail("needs_permission", err.message());
  return Fail("failed", err.message());
}

}  // namespace

// The header only declares this name, which keeps detail::CommandArgs out of it. It adds no
// fields.
struct Remote::Args : detail::CommandArgs {};

base::Error Fail(std::string code, std::string message) {
  Failure f{std::move(code), std::move(message)};
  // Built before f is moved into the payload, which would leave its strings unusable.
  std::string text = f.Text();
  return base::Error::WithPayload(std::move(text), std::move(f));
}

void to_json(base::OrderedJson& j, const App& a) {
  j = base::OrderedJson::object();
  // The target and arguments stay on this machine; the service sends back the id, and launch looks
  // them up again.
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["kind"] = a.Kind;
}

void to_json(base::OrderedJson& j, const Info& i) {
  j = base::OrderedJson::object();
  j["enabled"] = i.Enabled;
  // The capabilities are turned into their own object first and then copied up one level, so a new
  // one appears here without a change.
  base::OrderedJson caps = i.Caps;
  for (auto& [k, v] : caps.items()) j[k] = v;
}

void to_json(base::OrderedJson& j, const NetInfo& n) {
  j = base::OrderedJson::object();
  if (!n.MAC.empty()) j["mac"] = n.MAC;
  if (!n.Broadcast.empty()) j["broadcast"] = n.Broadcast;
  if (!n.Iface.empty()) j["iface"] = n.Iface;
}

std::shared_ptr<Remote> Remote::New(Options o) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is needed for
  // shared_from_this.
  return std::shared_ptr<Remote>(new Remote(std::move(o)));
}

Remote::Remote(Options o) : o_(std::move(o)) {
  // Only these five get a default. File, Listener, Steam and OnPoke may stay empty, so code using
  // them has to check first.
  if (!o_.Now) o_.Now = base::Now;
  if (!o_.Sleep) o_.Sleep = base::sleepCtx;
  if (!o_.System) o_.System = std::make_shared<noSystem>();
  if (!o_.Wake) o_.Wake = [](const MAC& m, const std::string& b) { return Wake(m, b); };
  if (!o_.LocalNet) o_.LocalNet = [] { return LocalNet(); };
}

// Not a plain getter: when the switch is off, or there is no settings file, it also ends the live
// session. Without a session that does nothing.
bool Remote::Enabled() {
  bool on = o_.File && o_.File->Enabled();
  if (!on) endSession("remote control was turned off");
  return on;
}

std::pair<Info, std::optional<NetInfo>> Remote::Describe() {
  Info info;
  // Reads the switch directly and not through Enabled(), so that describing the machine does not
  // end a session. Capabilities are given even when it is off, but the network identity is looked
  // up only when it is on.
  info.Enabled = o_.File && o_.File->Enabled();
  info.Caps = o_.System->Caps();
  std::optional<NetInfo> net;
  if (info.Enabled) net = o_.LocalNet();
  return {info, net};
}

base::Result<Result> Remote::Handle(const base::Context& ctx, const std::string& kind,
                                    const base::RawJson& args) {
  if (!Enabled()) return Fail("remote_disabled", "remote control is turned off on this machine");
  // Parsed before the kind is looked at, so {"id":5} gives "bad_args" even for apps_list, which
  // uses no arguments.
  auto parsed = detail::ParseArgs(args.text);
  if (!parsed.ok()) return Fail("bad_args", "the command's arguments cannot be read");
  Args a;
  // Assigns only the base part, as ParseArgs returns the base type.
  static_cast<detail::CommandArgs&>(a) = std::move(*parsed);
  return dispatch(ctx, kind, a);
}

base::Result<Result> Remote::dispatch(const base::Context& ctx, const std::string& kind,
                                      const Args& a) {
  if (kind == "apps_list") {
    // An empty list goes out as [], never null.
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& app : apps()) list.push_back(app);
    return Result{base::OrderedJson{{"apps", std::move(list)}}, {}};
  }
  if (kind == "media") return media(a);
  if (kind == "power") return power(a);
  if (kind == "launch") return launch(a);
  if (kind == "wake") return wake(a);
  // The only command given the context, because joining the channel can wait and has to respect
  // the caller's deadline.
  if (kind == "remote_session_start") return startSession(ctx);
  if (kind == "remote_session_stop") {
    endSession("ended from Orvel");
    return Result{};
  }
  return Fail("unsupported", "this version of Orvel Agent does not know that command");
}

base::Result<Result> Remote::media(const Args& a) {
  if (a.action == "set_volume") {
    // The range is written as a negation so that NaN, for which both comparisons are false, is
    // refused too. It is checked before rounding, so 100.4 is refused.
    if (!a.level || !(*a.level >= 0 && *a.level <= 100)) {
      return Fail("bad_args", "the volume is a number from 0 to 100");
    }
    // Rounds to nearest, as the value is not negative: 49.5 becomes 50, and 100 becomes 100.5 and
    // is cut back to 100.
    int level = static_cast<int>(*a.level + 0.5);
    return done(o_.System->SetVolume(level), {{"action", "set_volume"}, {"level", level}});
  }
  if (inTable(kMediaActions, a.action)) {
    return done(o_.System->Media(a.action), {{"action", a.action}});
  }
  return Fail("bad_args", "unknown media action");
}

base::Result<Result> Remote::power(const Args& a) {
  // The name is checked before the capability, so an unknown action is "bad_args" even where power
  // commands are unavailable.
  if (!inTable(kPowerActions, a.action)) return Fail("bad_args", "unknown power action");
  if (!o_.System->Caps().Power) {
    return Fail("unsupported", "power commands are not available on this system");
  }
  o_.Log.Printf("remote: {} asked from Orvel", a.action);
  Result r;
  r.Data = {{"action", a.action}};
  // Carried out only after the outcome went to the service; its own failure is only logged.
  r.After = [system = o_.System, log = o_.Log, sleep = o_.Sleep, action = a.action] {
    (void)sleep(base::Context::Background(), std::chrono::seconds(1));
    if (auto err = system->Power(action)) log.Printf("remote: {} failed: {}", action, err);
  };
  // After holds its own copies of the system, logger and sleep function and not this, so it can
  // still run when the Remote is gone.
  return r;
}

base::Result<Result> Remote::launch(const Args& a) {
  // Searches a freshly built list, so an entry removed since the service last asked for it can no
  // longer be started.
  auto app = findApp(a.id);
  if (!app) return Fail("unknown_app", "that entry is not in this machine's list");
  o_.Log.Printf("remote: starting {}", base::ForLog(app->Name));
  return done(o_.System->Open(app->target, app->args), {{"id", app->ID}, {"name", app->Name}});
}

base::Result<Result> Remote::wake(const Args& a) {
  auto mac = ParseMAC(a.mac);
  if (!mac.ok()) {
    return Fail("bad_args", "the address of the machine to wake is not a network card address");
  }
  auto sent = o_.Wake(*mac, a.broadcast);
  if (!sent.ok()) return Fail("failed", sent.error().message());
  o_.Log.Printf("remote: sent {} wake-up packets for {}", *sent, detail::FormatMAC(*mac));
  // Success means the packets were sent; wake-on-LAN gives no answer, so it does not show that the
  // machine woke.
  return Result{{{"packets", *sent}}, {}};
}

std::vector<App> Remote::Apps() { return apps(); }

std::vector<App> Remote::apps() {
  std::vector<App> out;
  std::unordered_set<std::string> seen;
  // The first entry with an id wins and later duplicates are dropped. The size is tested first, so
  // nothing is added past the limit.
  auto add = [&](App app) {
    if (out.size() >= kMaxApps || !seen.insert(app.ID).second) return;
    out.push_back(std::move(app));
  };
  if (o_.File) {
    // Settings that cannot be loaded cost only the user's own entries; Moonlight and the games are
    // still listed.
    if (auto s = o_.File->Load(); s.ok()) {
      for (const auto& e : s->Apps) add(App{e.ID(), e.Name, "app", e.Path, e.Args});
    }
  }
  for (const char* path : kMoonlightPaths) {
    if (o_.System->Exists(path)) {
      add(App{"moonlight", "Moonlight", "stream", path, {}});
      // One entry is enough, however many of the paths exist.
      break;
    }
  }
  // The library is not even read when the list is already full.
  if (o_.Steam && out.size() < kMaxApps) {
    auto games = o_.Steam();
    std::vector<std::pair<std::string, const SteamGame*>> sorted;
    sorted.reserve(games.size());
    // Holds pointers into games, which must not be changed or destroyed while sorted is in use.
    // The lowered name is kept beside each so it is computed once and not in every comparison; the
    // stable sort keeps equal names in the order Steam gave.
    for (const auto& g : games) sorted.emplace_back(base::ToLowerASCII(g.Name), &g);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [lower, g] : sorted) {
      if (g->AppID <= 0 || g->Name.empty()) continue;
      std::string id = std::to_string(g->AppID);
      add(App{"steam:" + id,
              g->Name.substr(0, kMaxGameNameBytes),
              "game",
              "steam://rungameid/" + id,
              {}});
    }
  }
  return out;
}

std::optional<App> Remote::findApp(const std::string& id) {
  // An empty id is what a command without one arrives with, so it must not match anything.
  if (id.empty()) return std::nullopt;
  for (auto& app : apps()) {
    if (app.ID == id) return app;
  }
  return std::nullopt;
}

namespace detail {

namespace {
base::Error stringArg(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing key and null mean the same: the field keeps its empty default and there is no error.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("{} is not a text", key);
  out = it->get<std::string>();
  return {};
}
}  // namespace

base::Result<CommandArgs> ParseArgs(std::string_view text) {
  CommandArgs a;
  // No text, like a literal null below, means no arguments. A command that needs some then refuses
  // the empty values itself, as power does with an empty action.
  if (text.empty()) return a;
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (j->is_null()) return a;
  if (!j->is_object()) return base::Errorf("the arguments are not an object");
  // Stops at the first field of the wrong type. Keys not named here are ignored.
  for (auto [key, field] : {std::pair{"action", &a.action}, std::pair{"id", &a.id},
                            std::pair{"mac", &a.mac}, std::pair{"broadcast", &a.broadcast}}) {
    if (auto err = stringArg(*j, key, *field)) return err;
  }
  // Stays unset when missing, so that media can tell no volume from volume 0. The text "50" is
  // refused, not converted.
  if (auto it = j->find("level"); it != j->end() && !it->is_null()) {
    if (!it->is_number()) return base::Errorf("level is not a number");
    a.level = it->get<double>();
  }
  return a;
}

}  // namespace detail

}  // namespace orvel::remote
