#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include "base/thread.h"

namespace orvel::app {

namespace {
sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
      if (sig == SIGINT || sig == SIGTERM) on_(sig);
    }
  });
}

void SignalWatcher::Stop() {
  if (stopping_.exchange(true)) return;
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
}

SignalWatcher::~SignalWatcher() { Stop(); }

}  // namespace orvel::app
