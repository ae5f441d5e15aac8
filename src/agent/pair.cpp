#include "agent/agent.h"
#include "base/strings.h"

namespace orvel::agent {

namespace {
constexpr base::Duration kLinkLife = std::chrono::minutes(30);
constexpr base::Duration kPollEvery = std::chrono::seconds(3);

// A code nobody could type (control characters, a page of text) is an answer not understood.
base::Error unreadableCode(std::string_view call, const std::string& code) {
  return base::Errorf("{}: unreadable user code {}", call, base::QuoteForLog(code));
}
}  // namespace

struct Agent::pairAttempt {
  std::string deviceCode;
  base::OrderedJson specs;
  base::Duration wait{};
  std::string userCode;
  bool opened = false;
  bool start = true;
  backoff retry;
};

bool Agent::pairStart(const base::Context& ctx, pairAttempt& a, base::Error& err) {
  auto r = cfg.Server->PairStart(ctx, a.deviceCode, cfg.Hostname, a.specs, cfg.Version);
  if (!r.ok()) {
    err = r.error();
    return true;
  }
  if (r->Status != "pending" && r->Status != "paired") {
    err = base::Errorf("machine_pair_start: unexpected status {}", base::QuoteForLog(r->Status));
    return true;
  }
  if (!r->UserCode.empty() && !ValidUserCode(r->UserCode)) {
    err = unreadableCode("machine_pair_start", r->UserCode);
    return true;
  }
  a.retry.reset();
  a.start = false;
  if (r->Status == "paired") {
    // Confirmed before: the poll fetches the name.
    a.wait = {};
    return true;
  }
  // An answer without a code keeps the one shown before.
  if (!r->UserCode.empty()) a.userCode = r->UserCode;
  setStatus({PhaseWaiting, "", a.userCode, true});
  if (!a.opened && !a.userCode.empty()) {
    if (base::Error e = cfg.OpenURL(linkPage(a.userCode)); e) {
      cfg.Log.Printf("could not open the browser: {}", e);
    }
    a.opened = true;
  }
  a.wait = kPollEvery;
  return true;
}

bool Agent::pairPoll(const base::Context& ctx, pairAttempt& a, base::Error& err) {
  auto r = cfg.Server->PairPoll(ctx, a.deviceCode);
  if (!r.ok()) {
    err = r.error();
  } else if (r->Status == "paired") {
    state = store::State{a.deviceCode, true, r->Name};
    save();
    cfg.Log.Printf("linked as {}", base::QuoteForLog(r->Name));
    setStatus({PhaseLinked, r->Name, "", false});
    return false;
  } else if (r->Status == "expired") {
    cfg.Log.Print("the code expired; asking for a new one");
    a.start = true;
    a.wait = {};
    a.retry.reset();
  } else if (r->Status == "pending" && !r->UserCode.empty() && !ValidUserCode(r->UserCode)) {
    err = unreadableCode("machine_pair_poll", r->UserCode);
  } else if (r->Status == "pending") {
    if (!r->UserCode.empty()) a.userCode = r->UserCode;
    setStatus({PhaseWaiting, "", a.userCode, true});
    a.retry.reset();
    a.wait = kPollEvery;
  } else {
    err = base::Errorf("machine_pair_poll: unexpected status {}", base::QuoteForLog(r->Status));
  }
  return true;
}

void Agent::pair(const base::Context& ctx) {
  link.drain();  // this attempt serves a request that came in meanwhile
  if (state.DeviceCode.empty()) {
    auto code = newDeviceCode();
    if (!code.ok()) {
      cfg.Log.Printf("cannot link: {}", code.error());
      setStatus({PhaseNotLinked, "", "", false});
      return;
    }
    state = store::State{*code, false, ""};
    save();
  }
  pairAttempt a;
  a.deviceCode = state.DeviceCode;
  setStatus({PhaseLinking, "", "", true});
  cfg.Log.Print("linking this PC");

  const base::Time deadline = cfg.Now() + kLinkLife;
  a.specs = cfg.Measurer->Specs(ctx);
  for (;;) {
    if (a.wait > base::Duration::zero()) {
      if (base::Cancelled(cfg.Sleep(ctx, a.wait))) return;
    }
    if (ctx.done()) return;
    if (!(cfg.Now() < deadline)) break;

    base::Error err;
    bool goOn = a.start ? pairStart(ctx, a, err) : pairPoll(ctx, a, err);
    if (!goOn) return;  // linked
    if (!err) continue;
    if (ctx.done()) return;
    base::Duration d = a.retry.wait();
    cfg.Log.Printf("linking: {}; trying again in {}", err, base::FormatDuration(d));
    setStatus({PhaseOffline, "", a.userCode, true});
    a.wait = d;
  }
  cfg.Log.Printf("nobody typed the code within {}; stopped linking",
                 base::FormatDuration(kLinkLife));
  setStatus({PhaseNotLinked, "", "", false});
}

}  // namespace orvel::agent
