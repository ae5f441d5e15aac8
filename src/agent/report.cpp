#include "agent/agent.h"
#include "base/scope.h"
#include "base/strings.h"

namespace orvel::agent {

void Agent::reportLoop(const base::Context& ctx) {
  const std::string name = state.Name;
  const std::string token = state.DeviceCode;
  stopFunc stopRepos = startRepos(ctx, token);
  stopFunc stopGames = startGames(ctx, token);
  stopFunc stopRemote = startRemote(ctx, token);
  // No background loop outlives the link it was started for.
  base::ScopeExit stopAll{[&] {
    stopRemote();
    stopGames();
    stopRepos();
  }};

  // Every run of the loop starts by sending the specs (a new link in particular).
  specsSent = false;
  if (Status().Phase != PhaseLinked) setStatus({PhaseLinked, name, "", false});

  std::optional<measure::Specs> specs;
  backoff retry;
  while (!ctx.done()) {
    base::OrderedJson sample = cfg.Measurer->Sample(ctx);
    if (specsStale.exchange(false)) specsSent = false;
    std::optional<base::OrderedJson> sendSpecs;
    std::string version;
    if (!specsSent) {
      if (!specs) specs = cfg.Measurer->Specs(ctx);
      sendSpecs = withRemote(*specs);
      version = cfg.Version;
    }
    auto r = cfg.Server->Report(ctx, token, sample, sendSpecs, version);
    if (ctx.done()) return;

    base::Error err;
    if (!r.ok()) {
      err = r.error();
    } else if (r->Status == "unknown") {
      cfg.Log.Print("Orvel no longer knows this PC (removed in Orvel); forgetting the link");
      state = store::State{};
      save();
      setStatus({PhaseNotLinked, "", "", false});
      return;
    } else if (r->Status != "ok") {
      err = base::Errorf("machine_report: unexpected status {}", base::QuoteForLog(r->Status));
    }

    if (err) {
      // specsSent stays as it was: specs that did not arrive go out with the next report.
      base::Duration d = retry.wait();
      cfg.Log.Printf("report failed: {}; trying again in {}", err, base::FormatDuration(d));
      setStatus({PhaseOffline, name, "", false});
      if (base::Cancelled(cfg.Sleep(ctx, d))) return;
      continue;
    }

    specsSent = true;
    {
      std::lock_guard<std::mutex> l(mu);
      lastReport = cfg.Now();
    }
    setStatus({PhaseLinked, name, "", false});
    if (base::Cancelled(cfg.Sleep(ctx, reportInterval(r->Interval)))) return;
    retry.reset();
  }
}

}  // namespace orvel::agent
