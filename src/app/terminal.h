// The terminal commands: link, install, uninstall, and the remote-control switches.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "app/signals.h"
#include "app/texts.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "service/env.h"
#include "store/state.h"

namespace orvel::app {

int runLink();
int runInstall(const std::string& self, bool inBundle);
int runUninstall();
int runRemote(const std::string& arg);

// The link page for a user code, under the built-in service address.
std::string linkPage(const std::string& code, const Texts& texts = kMacTexts);

// The login service as the terminal commands drive it, once the environment is known: the Mac's
// launchd agent or the Linux program's systemd user service. Each prints its own texts.
struct ServiceSteps {
  int (*install)(StopGuard& guard, const service::Env& env, const std::string& self, bool inBundle,
                 const Texts& texts);
  int (*uninstall)(StopGuard& guard, const service::Env& env, const Texts& texts);
  // After a link: the running service starts again and reads it.
  base::Error (*restart)(const service::Env& env);
  // Opens the link page in the browser.
  base::Error (*openURL)(const std::string& url);
};
extern const ServiceSteps kMacService;
extern const ServiceSteps kLinuxService;
// The service of the edition this program is.
const ServiceSteps& EditionService();
// Makes a running menu-bar app step aside; never fails.
void askRunningAppToQuit(const std::string& dir);
// The login-service environment of this user; its commands and waits end with ctx.
base::Result<service::Env> macEnv(const base::Context& ctx);
base::Result<service::Env> macEnv();
// Runs a program with a 20-second limit, killed when ctx ends; combined output, trimmed.
service::RunOutput runTool(const base::Context& ctx, const std::string& program,
                           const std::vector<std::string>& args);
service::RunOutput runTool(const std::string& program, const std::vector<std::string>& args);

// The state file as the terminal link uses it: remembers how the last save went, so a link that
// could not be kept is not reported as made.
class SaveWatch : public store::StateStore {
 public:
  explicit SaveWatch(std::shared_ptr<store::StateStore> inner) : inner_(std::move(inner)) {}
  base::Result<store::State> Load() override { return inner_->Load(); }
  base::Error Save(const store::State& s) override;
  // The error of the last save; empty when it worked (or none was made).
  base::Error LastSaveError() const;

 private:
  std::shared_ptr<store::StateStore> inner_;
  mutable std::mutex mu_;
  base::Error last_ GUARDED_BY(mu_);
};

// runLink's status printer: prints through `print` and reports the end with `finish` (1: linked,
// 2: the attempt ended without a link, 3: linked but the link could not be saved, as
// `saveFailed` says; nothing is printed then). Called on the agent's thread.
class LinkPrinter {
 public:
  LinkPrinter(std::function<void(const std::string&)> print,
              std::function<std::string(const std::string&)> page, std::function<void(int)> finish,
              std::function<bool()> saveFailed = {}, const Texts* texts = &kMacTexts)
      : print_(std::move(print)),
        page_(std::move(page)),
        finish_(std::move(finish)),
        saveFailed_(std::move(saveFailed)),
        texts_(texts) {}
  void operator()(const agent::Status& s);

 private:
  std::function<void(const std::string&)> print_;
  std::function<std::string(const std::string&)> page_;
  std::function<void(int)> finish_;
  std::function<bool()> saveFailed_;
  const Texts* texts_;
  std::string shown_;  // the code last shown
  std::atomic<bool> offlineSaid_{false};
};

}  // namespace orvel::app
