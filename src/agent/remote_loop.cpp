#include <algorithm>

#include "agent/agent.h"
#include "base/scope.h"
#include "base/strings.h"
#include "remote/audit.h"
#include "remote/remote.h"

namespace orvel::agent {

namespace {

constexpr base::Duration kPollEvery = std::chrono::seconds(10);
constexpr base::Duration kAfterOddStatus = std::chrono::seconds(60);
constexpr base::Duration kLiveMax = std::chrono::seconds(2);
constexpr base::Duration kCommandLimit = std::chrono::seconds(30);

}  // namespace

base::OrderedJson Agent::withRemote(const measure::Specs& specs) {
  base::OrderedJson j = specs;
  if (!cfg.Remote) return j;
  // Asked anew for every report with specs, so the remote part is always current.
  auto [info, net] = cfg.Remote->Describe();
  j["remote"] = info;
  if (net) j["net"] = *net;
  return j;
}

bool Agent::waitRemote(const base::Context& ctx, base::Duration d) {
  return waitOrNow(ctx, d, remoteSleep, remoteNow);
}

void Agent::runCommand(const base::Context& ctx, const std::string& token, const std::string& id,
                       const std::string& kind, const base::RawJson& args) {
  auto limited = base::WithTimeout(ctx, kCommandLimit);
  base::Context child = limited.first;
  base::CancelFunc cancel = limited.second;
  base::ScopeExit release{[&] { cancel(); }};

  auto handled = cfg.Remote->Handle(child, kind, args);
  const bool ok = handled.ok();
  base::OrderedJson data;
  if (!ok) {
    remote::Failure f;
    if (const auto* p = handled.error().As<remote::Failure>()) {
      f = *p;
    } else {
      f = remote::Failure{"failed", handled.error().message()};
    }
    cfg.Log.Printf("remote: {} not done: {}", base::ForLog(kind), base::ForLog(f.Message));
    data = base::OrderedJson::object();
    data["error"] = f.Code;
    data["message"] = f.Message;
  } else {
    data = handled->Data.is_null() ? base::OrderedJson::object() : handled->Data;
  }
  // Recorded before the answer goes out: the record holds what was done even if that fails.
  if (cfg.Audit) {
    base::Error err = ok ? cfg.Audit->Command(id, kind, args.text, "ok", "")
                         : cfg.Audit->Command(id, kind, args.text, data["error"].get<std::string>(),
                                              data["message"].get<std::string>());
    if (err) cfg.Log.Printf("remote: could not add to {}: {}", remote::kAuditFile, err);
  }

  bool refused = false;
  auto fin = cfg.Server->CommandsFinish(child, token, id, ok, data);
  if (!fin.ok()) {
    cfg.Log.Printf("remote: could not tell Orvel how {} went: {}", base::ForLog(kind), fin.error());
  } else if (fin->Status != "ok") {
    cfg.Log.Printf("remote: Orvel no longer wanted the answer to {} ({})", base::ForLog(kind),
                   base::ForLog(fin->Status));
    refused = true;
  }
  // Power actions wait until the outcome was reported; a report that could not get through does
  // not stop them, an answer that no longer wants them does.
  if (ok && handled->After && !refused) handled->After();
}

void Agent::remoteLoop(const base::Context& ctx, std::string token) {
  // Closes the remote on every return, also after a cancellation. cfg.Remote must be set, as the
  // loop uses it without a check.
  base::ScopeExit closeRemote{[this] { cfg.Remote->Close(); }};
  bool first = true;
  bool lastEnabled = false;
  bool failing = false;
  backoff retry;
  for (;;) {
    bool enabled = cfg.Remote->Enabled();
    if (first) {
      // The first report of a link carries the current remote description.
      specsStale.store(true);
      lastEnabled = enabled;
      first = false;
    } else if (enabled != lastEnabled) {
      cfg.Log.Printf("remote: remote control from Orvel is now {}", enabled ? "allowed" : "off");
      specsStale.store(true);
      lastEnabled = enabled;
    }

    base::Duration wait = kPollEvery;
    if (enabled) {
      auto r = cfg.Server->CommandsTake(ctx, token);
      if (ctx.done()) return;
      if (!r.ok()) {
        if (!failing) cfg.Log.Printf("remote: asking Orvel for commands failed: {}", r.error());
        wait = retry.wait();
        failing = true;
      } else if (r->Status == "ok") {
        for (const auto& c : r->Commands) {
          runCommand(ctx, token, c.ID, c.Kind, c.Args);
          // Once the context is cancelled, the rest of the batch is not run.
          if (ctx.done()) return;
        }
        wait = reportInterval(r->Interval);
        // During a live session an interval of 10 s becomes 2 s, while 1 s stays 1 s.
        if (cfg.Remote->SessionActive()) wait = std::min(wait, kLiveMax);
        failing = false;
        retry.reset();
      } else {
        // Neither a success nor an error: failing and the backoff stay as they were, so the next
        // error continues with the longer pause.
        wait = kAfterOddStatus;
      }
    }
    if (!waitRemote(ctx, wait)) return;
  }
}

}  // namespace orvel::agent
