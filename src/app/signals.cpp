#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/thread.h"

namespace orvel::app {

namespace {
sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);   // a closed terminal or a hang-up: a stop like any other
  sigaddset(&set, SIGUSR2);  // the watcher's stop request
  return set;
}
}  // namespace

void PrepareProcessSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  // Past the file-size limit a write then fails with EFBIG, as on a full disk, instead of
  // ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  sigset_t set = watchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int)> on) : on_(std::move(on)) {
  thread_ = base::NamedThread("signals", [this] {
    sigset_t set = watchedSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) on_(sig);
    }
  });
}

void SignalWatcher::Stop() {
  if (stopping_.exchange(true)) return;
  // stopping_ is set before this signal, so the thread sees it on waking. SIGUSR2 is blocked
  // there, so it stays pending if sigwait has not been reached yet.
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
}

SignalWatcher::~SignalWatcher() { Stop(); }

StopGuard::StopGuard(int status, std::function<void()> stopText, base::Duration grace)
    : StopGuard(status, std::move(stopText), grace, base::WithCancel(base::Context::Background())) {
}

StopGuard::StopGuard(int status, std::function<void()> stopText, base::Duration grace,
                     std::pair<base::Context, base::CancelFunc> ctx)
    : status_(status),
      grace_(grace),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      stopText_(std::move(stopText)),
      watcher_([this](int) { onSignal(); }) {}

// Finish() must come first: it releases an onSignal() still waiting out the grace, which Stop()
// would otherwise join until the process ended.
StopGuard::~StopGuard() {
  (void)Finish();
  watcher_.Stop();
}

void StopGuard::SetStopText(std::function<void()> stopText) {
  std::lock_guard<std::mutex> l(mu_);
  stopText_ = std::move(stopText);
}

int StopGuard::Stopped() {
  std::function<void()> say;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (exiting_) holdForExit(l);
    if (!said_) {
      said_ = true;
      say = stopText_;
    }
  }
  if (say) say();
  return status_;
}

bool StopGuard::Finish() {
  std::unique_lock<std::mutex> l(mu_);
  if (exiting_) holdForExit(l);
  finished_ = true;
  cv_.notify_all();
  return signalled_.load();
}

void StopGuard::holdForExit(std::unique_lock<std::mutex>& l) {
  // The predicate is never true, so the caller stays here until _Exit, with mu_ released.
  cv_.wait(l, [] { return false; });
}

void StopGuard::onSignal() {
  if (signalled_.exchange(true)) return;
  cancel_();
  std::function<void()> say;
  {
    std::unique_lock<std::mutex> l(mu_);
    // The timeout and exiting_ are settled under one lock, so Finish() cannot succeed in between.
    if (cv_.wait_for(l, grace_, [this] { return finished_; })) return;
    exiting_ = true;
    if (!said_) {
      said_ = true;
      say = stopText_;
    }
  }
  if (say) say();
  std::fflush(nullptr);
  std::_Exit(status_);
}

}  // namespace orvel::app
