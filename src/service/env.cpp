#include "service/env.h"

#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "service/plist_mac.h"

namespace orvel::service {

namespace {
constexpr int kBootstrapAttempts = 5;
constexpr auto kBootstrapPause = std::chrono::milliseconds(500);
}  // namespace

std::string Env::InstallPath() const { return base::JoinPath(Dir, "OrvelAgent"); }

std::string Env::PlistPath() const {
  return base::JoinPath(base::JoinPath(base::JoinPath(Home, "Library"), "LaunchAgents"),
                        std::string(kLabel) + ".plist");
}

std::string Env::UnitPath() const {
  return base::JoinPath(base::JoinPath(base::JoinPath(ConfigHome, "systemd"), "user"),
                        "orvel-agent.service");
}

std::string Env::domainTarget() const { return fmt::format("gui/{}", UID); }

std::string Env::serviceTarget() const { return domainTarget() + "/" + kLabel; }

std::string Env::AppPlist(const std::string& exe) const {
  return service::AppPlist(exe, base::JoinPath(Dir, "launchd.log"));
}

void Env::sleep(base::Duration d) const {
  if (Sleep) {
    Sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

RunOutput Env::run(const std::string& name, std::vector<std::string> args) const {
  if (!Run) return {"", base::Errorf("running {}: no command runner", name)};
  base::ProcessResult r = Run(base::Context::Background(), base::Command{name, std::move(args)});
  return {std::string(base::TrimSpace(r.output)), r.err};
}

base::Error Env::load(const std::string& plistPath) const {
  // A copy loaded earlier would make bootstrap fail; its result does not matter.
  (void)run("launchctl", {"bootout", serviceTarget()});

  base::Error bootErr;
  for (int attempt = 0; attempt < kBootstrapAttempts; ++attempt) {
    // launchd may take a moment to let go of the job after bootout.
    if (attempt > 0) sleep(kBootstrapPause);
    RunOutput r = run("launchctl", {"bootstrap", domainTarget(), plistPath});
    if (!r.err) return {};
    // A stop is no failure of launchctl: nothing more is tried, and the caller says why.
    if (r.err.Is(base::ErrCanceled())) return r.err;
    bootErr = r.err;
    if (!r.output.empty()) {
      bootErr = base::Error::WithCause(fmt::format("{}: {}", r.err, base::ForLog(r.output)), r.err);
    }
  }
  logf("launchctl bootstrap failed ({}); trying the older launchctl load", bootErr);

  (void)run("launchctl", {"unload", plistPath});
  RunOutput r = run("launchctl", {"load", "-w", plistPath});
  if (!r.err) return {};
  if (r.err.Is(base::ErrCanceled())) return r.err;
  return base::Error::WithCause(fmt::format("launchctl could not load the agent: {}; then {} ({})",
                                            bootErr, r.err, base::ForLog(r.output)),
                                r.err);
}

base::Runner SystemRunner(base::Duration timeout) {
  return [timeout](const base::Context& ctx, const base::Command& cmd) {
    auto [limited, cancel] = base::WithTimeout(ctx, timeout);
    base::ProcessOptions opts;
    opts.argv.push_back(cmd.name);
    opts.argv.insert(opts.argv.end(), cmd.args.begin(), cmd.args.end());
    opts.mergeStderr = true;
    base::ProcessResult r = base::RunProcess(limited, opts);
    cancel();
    return r;
  };
}

}  // namespace orvel::service
