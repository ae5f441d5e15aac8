#include "agent/agent.h"
#include "base/memory.h"
#include "base/strings.h"

namespace orvel::agent {

namespace {

constexpr base::Duration kFirstLook = std::chrono::seconds(15);
constexpr base::Duration kLookEvery = std::chrono::minutes(10);
constexpr base::Duration kReportSpacing = std::chrono::seconds(20);
constexpr std::size_t kReportBudget = 262144;

// Rounded to whole milliseconds, halves away from zero.
base::Duration roundMillis(base::Duration d) {
  // Durations count nanoseconds. 1,234,500,000 plus half a millisecond is 1,235,000,000, giving
  // 1.235 s; the half takes the sign of n because integer division cuts towards zero.
  constexpr std::int64_t ms = 1000000;
  std::int64_t n = d.count();
  std::int64_t half = n < 0 ? -ms / 2 : ms / 2;
  return base::Duration((n + half) / ms * ms);
}

}  // namespace

// Returns the longest front part of the list that fits and the number of projects left out. Order
// is kept, and a small project behind one that does not fit is left out too.
std::pair<std::vector<repos::Repo>, std::size_t> fitReport(const std::vector<repos::Repo>& list) {
  std::size_t total = 2;  // the brackets
  for (std::size_t i = 0; i < list.size(); i++) {
    std::size_t size = 0;
    bool encoded = true;
    try {
      size = base::DumpJson(base::OrderedJson(list[i])).size();
    } catch (const std::exception&) {
      // A project that cannot be encoded ends the list just as one over the budget does.
      encoded = false;
    }
    total += size + 1 + 40;
    if (!encoded || total > kReportBudget) {
      return {std::vector<repos::Repo>(list.begin(), list.begin() + static_cast<long>(i)),
              list.size() - i};
    }
  }
  return {list, 0};
}

bool Agent::waitForScan(const base::Context& ctx, base::Duration d) {
  return waitOrNow(ctx, d, reposSleep, scanNow);
}

void Agent::reposLoop(const base::Context& ctx, std::string token) {
  {
    std::lock_guard<std::mutex> l(mu);
    reposOn = true;
  }
  struct clearOn {
    Agent* a;
    ~clearOn() {
      std::lock_guard<std::mutex> l(a->mu);
      a->reposOn = false;
    }
  } clear{this};

  scanNow.drain();  // a request made before the loop ran is dropped
  base::Duration wait = kFirstLook;
  base::Time lastSent{};
  const std::string every = base::FormatDuration(kLookEvery);
  for (bool first = true;; first = false) {
    // What the last look freed (the index, the lists) goes back to the system before the wait.
    if (!first) base::ReleaseFreedMemory();
    if (!waitForScan(ctx, wait)) return;
    base::Time begun = cfg.Now();
    auto found = cfg.Repos->Scan(ctx);
    wait = kLookEvery;
    if (ctx.done()) return;
    std::string took = base::FormatDuration(roundMillis(cfg.Now() - begun));
    if (!found.ok()) {
      cfg.Log.Printf("projects: looking failed after {}: {}; next look in {}", took, found.error(),
                     every);
      continue;
    }
    auto [list, leftOut] = fitReport(*found);

    if (!base::IsZero(lastSent)) {
      base::Duration since = cfg.Now() - lastSent;
      if (since < kReportSpacing) {
        if (base::Cancelled(reposSleep(ctx, kReportSpacing - since))) return;
      }
    }
    base::OrderedJson body = base::OrderedJson::array();
    for (const auto& r : list) body.push_back(r);
    auto r = cfg.Server->ReposReport(ctx, token, body);
    if (ctx.done()) return;
    base::Time sentAt = cfg.Now();

    base::Error err = r.ok() ? base::Error{} : r.error();
    if (r.ok() && r->Status != "ok" && r->Status != "unknown") {
      err =
          base::Errorf("machine_repos_report: unexpected status {}", base::QuoteForLog(r->Status));
    }
    std::string note =
        leftOut > 0 ? fmt::format(" ({} left out to fit Orvel's size limit)", leftOut) : "";
    std::size_t n = found->size();
    if (err) {
      cfg.Log.Printf("projects: {} found in {}{}; sending failed: {}; next look in {}", n, took,
                     note, err, every);
    } else if (r->Status == "unknown") {
      cfg.Log.Printf("projects: {} found in {}{}; Orvel no longer knows this PC", n, took, note);
    } else {
      wait = reposInterval(r->Interval);
      cfg.Log.Printf("projects: {} found in {}{}; sent; next look in {}", n, took, note,
                     base::FormatDuration(wait));
    }
    lastSent = sentAt;
  }
}

}  // namespace orvel::agent
