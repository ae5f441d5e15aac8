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
  const std::string deviceCode = state.DeviceCode;
  setStatus({PhaseLinking, "", "", true});
  cfg.Log.Print("linking this PC");

  const base::Time deadline = cfg.Now() + kLinkLife;
  const base::OrderedJson specs = cfg.Measurer->Specs(ctx);
  base::Duration wait{};
  std::string userCode;
  bool opened = false;
  bool start = true;
  backoff retry;

  for (;;) {
    if (wait > base::Duration::zero()) {
      if (base::Cancelled(cfg.Sleep(ctx, wait))) return;
    }
    if (ctx.done()) return;
    if (!(cfg.Now() < deadline)) break;

    base::Error err;
    if (start) {
      auto r = cfg.Server->PairStart(ctx, deviceCode, cfg.Hostname, specs, cfg.Version);
      if (!r.ok()) {
        err = r.error();
      } else if (r->Status != "pending" && r->Status != "paired") {
        err =
            base::Errorf("machine_pair_start: unexpected status {}", base::QuoteForLog(r->Status));
      } else if (!r->UserCode.empty() && !ValidUserCode(r->UserCode)) {
        err = unreadableCode("machine_pair_start", r->UserCode);
      } else {
        retry.reset();
        start = false;
        if (r->Status == "paired") {
          // Confirmed before: the poll fetches the name.
          wait = {};
          continue;
        }
        // An answer without a code keeps the one shown before.
        if (!r->UserCode.empty()) userCode = r->UserCode;
        setStatus({PhaseWaiting, "", userCode, true});
        if (!opened && !userCode.empty()) {
          if (base::Error e = cfg.OpenURL(linkPage(userCode)); e) {
            cfg.Log.Printf("could not open the browser: {}", e);
          }
          opened = true;
        }
        wait = kPollEvery;
        continue;
      }
    } else {
      auto r = cfg.Server->PairPoll(ctx, deviceCode);
      if (!r.ok()) {
        err = r.error();
      } else if (r->Status == "paired") {
        state = store::State{deviceCode, true, r->Name};
        save();
        cfg.Log.Printf("linked as {}", base::QuoteForLog(r->Name));
        setStatus({PhaseLinked, r->Name, "", false});
        return;
      } else if (r->Status == "expired") {
        cfg.Log.Print("the code expired; asking for a new one");
        start = true;
        wait = {};
        retry.reset();
        continue;
      } else if (r->Status == "pending" && !r->UserCode.empty() && !ValidUserCode(r->UserCode)) {
        err = unreadableCode("machine_pair_poll", r->UserCode);
      } else if (r->Status == "pending") {
        if (!r->UserCode.empty()) userCode = r->UserCode;
        setStatus({PhaseWaiting, "", userCode, true});
        retry.reset();
        wait = kPollEvery;
        continue;
      } else {
        err = base::Errorf("machine_pair_poll: unexpected status {}", base::QuoteForLog(r->Status));
      }
    }

    if (ctx.done()) return;
    base::Duration d = retry.wait();
    cfg.Log.Printf("linking: {}; trying again in {}", err, base::FormatDuration(d));
    setStatus({PhaseOffline, "", userCode, true});
    wait = d;
  }
  cfg.Log.Printf("nobody typed the code within {}; stopped linking",
                 base::FormatDuration(kLinkLife));
  setStatus({PhaseNotLinked, "", "", false});
}

}  // namespace orvel::agent
