// The menu-bar app mode: an App object that runs its phases in order and owns the threads it
// starts (the agent's and one control thread for the ways out).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "app/session.h"
#include "appmodel/placement.h"
#include "appmodel/socket.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/signal.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "menubar/ui_mac.h"
#include "service/env.h"

namespace orvel::app {

// Runs the menu-bar app from its bundle; on the normal way out the process ends inside the
// shutdown with status 0 and this does not return.
int runApp(const std::string& self, const std::string& bundle, bool atLogin);

// The size and modification time of a file, to notice that the program was replaced.
struct FileFacts {
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// Stops what a seam started (the control listener, the signal watcher) and joins its threads.
using StopFunc = std::function<void()>;

// Everything app mode asks of the system, one function each, so that tests can give fakes.
// DefaultAppSeams gives the real ones.
struct AppSeams {
  // The lone alert before any menu exists; an error when it cannot be shown.
  std::function<base::Error(const std::string& title, const std::string& message)> Warn;
  std::function<void(const std::string& line)> Stderr;  // one line, newline added
  std::function<base::Result<Session>(StatusFunc onStatus)> StartSession;
  // Its commands and sleeps end with ctx.
  std::function<base::Result<service::Env>(const base::Context& ctx)> MacEnv;
  std::function<bool(const std::string& dir)> Linked;  // the stored link state is linked

  // The facts of the start plan that the login service gives.
  std::function<bool(const service::Env&, const std::string& exe)> AppInstalled;
  std::function<bool(const service::Env&)> AgentInstalled;
  std::function<bool(const service::Env&)> AutostartOff;

  // The login service.
  std::function<void(const service::Env&)> StopService;
  std::function<base::Error(const service::Env&, const std::string& exe, bool load)> InstallApp;
  std::function<base::Error(const service::Env&, bool stop)> RemoveAutostart;
  std::function<base::Error(const service::Env&)> Uninstall;
  std::function<base::Error(const service::Env&)> UninstallSelf;

  // One copy at a time; the waits end early with ctx.
  std::function<base::Result<bool>(const base::Context& ctx, const std::string& dir,
                                   base::Duration wait)>
      LockWait;
  std::function<void()> ReleaseLock;
  std::function<base::Result<appmodel::Reply>(const base::Context& ctx, const std::string& dir,
                                              const appmodel::Request&, base::Duration timeout)>
      Ask;
  std::function<base::Result<StopFunc>(const std::string& dir, appmodel::Handler,
                                       appmodel::LogFunc)>
      Listen;
  // Calls the function for every SIGINT, SIGTERM or SIGHUP until stopped.
  std::function<StopFunc(std::function<void(int)>)> WatchSignals;

  // The agent's Run; empty: the session's agent.
  std::function<base::Error(const base::Context&, bool linkNow)> RunAgent;

  // The interface.
  std::function<base::Result<std::string>()> Icon;  // the menu-bar PNG
  std::function<std::string()> MacName;             // empty when unknown
  std::function<base::Error(const menubar::Options&)> RunUI;
  std::function<void()> ShowUI;
  std::function<base::Error(const std::string& url)> OpenURL;

  // Placement and tools.
  std::function<std::string(const std::string& home)> ApplicationsDir;
  std::function<base::Result<std::string>(const std::string& bundle, const std::string& folder)>
      MoveBundle;
  std::function<service::RunOutput(const std::string& program, const std::vector<std::string>&)>
      RunTool;
  std::function<std::optional<FileFacts>(const std::string& path)> Facts;

  // Waits d or until the event is notified; true when it was.
  std::function<bool(const base::Event& event, base::Duration d)> Wait;
  // Ends the process with the status.
  std::function<void(int status)> Exit;
};

AppSeams DefaultAppSeams();

// One run of the menu-bar app. run() goes through the phases in order; the ways out (Quit,
// Relaunch, a step-aside request, a signal) post the one shutdown to the control thread. Signals
// are watched from the start: one that comes before the agent runs ends the start's waits, and the
// app leaves from where it is.
class App {
 public:
  App(std::string self, std::string bundle, bool atLogin, Settings settings, AppSeams seams);
  // Stops the signal watcher, the listener, the control thread and the agent, joining each.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // All phases; the exit status when the app leaves before the shutdown, or once the agent has
  // ended after a shutdown whose Exit seam returned (tests).
  int run();

  // The ways out; any thread, never blocking. Only the first one shuts down.
  void Quit();
  void Relaunch(const std::string& path);
  // The control socket's handler.
  appmodel::Reply handle(const appmodel::Request& r);

  const appmodel::StartPlan& plan() const { return plan_; }

 private:
  // The phases, in order. An optional<int> is the exit status when the app leaves there.
  std::optional<int> checkSettings();
  std::optional<int> openSession();  // the session, the environment, the link state
  void planStart();
  std::optional<int> takeLock();  // or hand over to the running copy
  void setUpService();
  // The control socket and the agent's thread; the status when a way out came first.
  std::optional<int> startAgent();
  menubar::Options uiOptions();
  int runUI(const menubar::Options& o);

  int failure() const { return atLogin_ ? 0 : 1; }
  // A way out came before the agent ran: leaves as the shutdown does, from the main thread.
  int stopBeforeAgent();
  void post(std::function<void()> task);
  // The shutdown, on the control thread; the follow-up runs once the lock is released.
  void shutdown(const std::function<void()>& followUp);
  void closeSession();
  bool beforeShow();
  base::Error move();
  base::Error editRemoteApps();
  base::Error setAutostart(bool on);

  const std::string self_, bundle_;
  const bool atLogin_;
  const Settings settings_;
  AppSeams seams_;

  Session s_;
  bool sessionOpen_ = false;
  base::Signal statusChanged_;
  service::Env env_;
  appmodel::StartFacts facts_;
  appmodel::StartPlan plan_;
  std::optional<FileFacts> startFacts_;

  // The run's: ended by the first signal or the shutdown. The start's waits and the agent take it.
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Event agentDone_;  // the agent's Run has returned

  // Set before the threads that stop them start; taken by the shutdown or the destructor.
  StopFunc stopListener_;
  StopFunc stopSignals_;
  std::atomic<bool> uiRunning_{false};
  std::atomic<bool> stopping_{false};  // the shutdown has begun, or run() is leaving without it
  // Whether the main thread handed the agent's thread (and what it set up) to the shutdown.
  std::mutex startMu_;
  bool agentStarted_ GUARDED_BY(startMu_) = false;

  std::thread agentThread_;
  std::unique_ptr<base::TaskThread> control_;
};

}  // namespace orvel::app
