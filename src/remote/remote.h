// Remote control: the commands the service queues for this Mac, the description of what it can
// do, and the live mouse-and-keyboard session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "remote/audit.h"
#include "remote/listener.h"
#include "remote/settings.h"
#include "remote/system.h"

namespace orvel::remote {

// A refused or failed command: a fixed code and an English message. It travels as the payload of
// the Error that Handle returns (err.As<Failure>()); that Error's text is "<Code>: <Message>".
struct Failure {
  std::string Code;
  std::string Message;
  std::string Text() const { return Code + ": " + Message; }
};
// An Error carrying Failure{code, message}.
base::Error Fail(std::string code, std::string message);

// A command's outcome.
struct Result {
  // The answer: a JSON object (keys in name order). Never null once Handle succeeded.
  base::OrderedJson Data = base::OrderedJson::object();
  // Run once the outcome has been reported to the service (only "power" sets it); it blocks for
  // about a second before acting. Empty when there is nothing to do.
  std::function<void()> After;
};

// One startable entry. Only id, name and kind are serialised.
struct App {
  std::string ID;
  std::string Name;
  std::string Kind;               // "app", "stream", "game"
  std::string target;             // what to open: a path or a link
  std::vector<std::string> args;  // passed to an app bundle
};
void to_json(base::OrderedJson& j, const App& a);

struct SteamGame {
  std::int64_t AppID = 0;
  std::string Name;
};

// Sent under "remote" of the machine specs: "enabled", then the Caps keys at the same level.
struct Info {
  bool Enabled = false;
  remote::Caps Caps;
};
void to_json(base::OrderedJson& j, const Info& i);

// This Mac's network identity for wake-on-LAN, sent under "net"; empty fields are left out.
struct NetInfo {
  std::string MAC;        // "aa:bb:cc:dd:ee:ff"
  std::string Broadcast;  // dotted IPv4
  std::string Iface;
};
void to_json(base::OrderedJson& j, const NetInfo& n);

using MAC = std::array<std::uint8_t, 6>;

struct Options {
  std::shared_ptr<remote::File> File;             // the switch and the allowed apps
  std::shared_ptr<remote::System> System;         // machine actions
  std::shared_ptr<remote::Listener> Listener;     // the live channel; may be null
  std::function<std::vector<SteamGame>()> Steam;  // installed Steam games; may be empty
  base::Logger Log;                               // default: discards
  base::NowFunc Now;                              // default: wall clock
  std::function<void()> OnPoke;  // the live channel asks to look for commands now; may be empty
  std::shared_ptr<remote::Audit> Audit;  // the owner's record of live sessions; may be null

  // Seams for tests; the defaults are the real ones.
  base::SleepFunc Sleep;  // the wait before a power action and between watcher checks
  std::function<base::Result<int>(const MAC&, const std::string& broadcast)> Wake;
  std::function<std::optional<NetInfo>()> LocalNet;
};

// What the agent's command loop and reporting loop use.
//
// Handle returns either a Result or an Error. The Error is always a Failure: take it with
// err.As<Failure>() and report its Code and Message; report Result::Data otherwise, and run
// Result::After (when set) after the report, as the commands loop decides.
class RemoteControl {
 public:
  virtual ~RemoteControl() = default;
  // Ends any live session.
  virtual void Close() = 0;
  // The remote part of the machine specs, and the network identity when enabled and known.
  virtual std::pair<Info, std::optional<NetInfo>> Describe() = 0;
  // Whether remote control is allowed now (reads the settings file; off ends a live session).
  virtual bool Enabled() = 0;
  virtual base::Result<Result> Handle(const base::Context& ctx, const std::string& kind,
                                      const base::RawJson& args) = 0;
  // A live input session is running and has not expired.
  virtual bool SessionActive() = 0;
};

struct Session;

class Remote : public RemoteControl, public std::enable_shared_from_this<Remote> {
 public:
  // Fills in the defaults and stores the options; nothing else happens.
  static std::shared_ptr<Remote> New(Options o);
  ~Remote() override;

  void Close() override;
  std::pair<Info, std::optional<NetInfo>> Describe() override;
  bool Enabled() override;
  base::Result<Result> Handle(const base::Context& ctx, const std::string& kind,
                              const base::RawJson& args) override;
  bool SessionActive() override;

  // The startable entries as "apps_list" gives them (for the terminal and tests).
  std::vector<App> Apps();

 private:
  struct Args;
  explicit Remote(Options o);

  base::Result<Result> dispatch(const base::Context& ctx, const std::string& kind, const Args& a);
  base::Result<Result> media(const Args& a);
  base::Result<Result> power(const Args& a);
  base::Result<Result> launch(const Args& a);
  base::Result<Result> wake(const Args& a);
  base::Result<Result> startSession(const base::Context& ctx);
  // Adds a line to the audit file, when there is one; a failure is logged.
  void audit(const std::function<base::Error(Audit&)>& write);
  void endSession(const std::string& reason);
  void watch(const base::Context& ctx, std::shared_ptr<Session> s);
  void receive(const std::shared_ptr<Session>& s, const std::string& event,
               const base::RawJson& payload);
  bool apply(std::string_view message);
  void inputFailed(const base::Error& err);
  std::vector<App> apps();
  std::optional<App> findApp(const std::string& id);

  Options o_;
  std::mutex mu_;
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  base::CancelFunc stop_ GUARDED_BY(mu_);
  int refused_ GUARDED_BY(mu_) = 0;
  // The current live session's batches, for its line in the audit file.
  std::uint64_t applied_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::uint64_t> refusedWhy_ GUARDED_BY(mu_);
  base::Time logged_ GUARDED_BY(mu_){};
  base::Time inputLogged_ GUARDED_BY(mu_){};
  // The channel openings and the sessions' watchers; joined before the object goes.
  base::ThreadGroup watchers_;
};

}  // namespace orvel::remote
