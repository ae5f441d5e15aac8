// The interface object behind Run, with the seams that tests replace.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "appmodel/menu.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/time.h"
#include "menubar/bridge.h"
#include "menubar/ui_mac.h"

namespace orvel::menubar::detail {

inline constexpr const char* kApplicationServicesPath =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
inline constexpr const char* kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// What the interface reads from the agent and tells it.
class AgentView {
 public:
  virtual ~AgentView() = default;
  virtual agent::Status Status() const = 0;
  virtual base::Time LastReport() const = 0;
  virtual bool ReposEnabled() const = 0;
  virtual std::string LinkPage() const = 0;
  virtual void Link() = 0;
  virtual void ScanNow() = 0;
  virtual void RemoteChanged() = 0;
};

// The agent seen through AgentView; a null agent reads as one that has published nothing.
std::shared_ptr<AgentView> ViewOf(std::shared_ptr<agent::Agent> a);

struct Seams {
  std::shared_ptr<AgentView> Agent;
  // Runs a function in a task of its own; empty: a thread of the interface's, joined with it.
  std::function<void(std::function<void()>)> Go;
  base::Runner Run;  // runs "/usr/bin/open"
  base::NowFunc Now;
  base::Duration Tick = std::chrono::seconds(15);  // the refresher's ticker
};

// The seams of the real program: threads of the interface's own, real processes, the system clock.
Seams DefaultSeams(std::shared_ptr<agent::Agent> a);

// The menu-bar interface. Every method runs on the main thread, except logf.
class ui final : public Interface {
 public:
  ui(Bridge& b, Options o, Seams s);
  ~ui() override;  // stops the refresher

  // Run's steps from the shared application to the attached menu.
  base::Error build();

  void action(NSInteger tag) override;
  void refresh() override;
  void started() override;
  void show() override;
  void logf(const std::string& line) override;

  void showCode();
  void offerMove();
  // The index of the clicked button, or -1 when another alert is open or the alert was aborted.
  int alert(const appmodel::Alert& a);

  Id templateImage(const std::string& png);
  void copyText(const std::string& text);
  bool trash(const std::string& path);
  bool accessibilityTrusted();
  // Asks macOS, with its own prompt, to trust the app for Accessibility; that lists the app in
  // the settings pane so the owner need not add it by hand. False when it cannot ask.
  bool promptAccessibility();
  void openAccessibilitySettings();

  Id app = nullptr;
  Id statusItem = nullptr;
  Id button = nullptr;
  std::array<Id, appmodel::kMenuItems> items{};

  bool alertOpen = false;
  bool codeOpen = false;
  std::string codeShown;
  bool wantCode = false;
  bool linkAsked = false;
  bool accessibilityPrompted = false;  // macOS's prompt is asked for once per run

 private:
  std::vector<appmodel::Item> menu(const agent::Status& st);
  void remote();
  void uninstall();
  void linkedAlert(const std::string& name);
  void go(std::function<void()> fn);
  void refresher(const base::Context& ctx);

  Bridge& b;
  const Options o;
  Seams s;

  bool startedOnce = false;
  base::CancelFunc stopRefresher;
  std::thread refresherThread;
  base::ThreadGroup tasks;  // last: joined first, while the rest is still there
};

// Run and Warn over a given bridge. run returns no error once the event loop returns (which the
// system's never does).
base::Error run(Bridge& b, const Options& o, Seams s);
base::Error warn(Bridge& b, const std::string& title, const std::string& message);

// Shows one modal alert: the index of the clicked button (0 first), -1 when aborted.
int runAlert(Bridge& b, const std::string& title, const std::string& message,
             const std::vector<std::string>& buttons);
// Brings the app forward.
void activate(Bridge& b);

}  // namespace orvel::menubar::detail
