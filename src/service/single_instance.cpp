#include "service/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace orvel::service {

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(250);

// The open lock files; a lock lasts as long as its file stays open. Touched only from the
// start-up thread.
std::vector<base::Fd>& held() {
  static std::vector<base::Fd> files;
  return files;
}

}  // namespace

base::Result<bool> SingleInstance(const std::string& dir) {
  std::string path = base::JoinPath(dir, "agent.lock");
  // Close-on-exec (added by OpenRegular): a program started later must not keep the lock alive
  // after we end. A link is not followed, and a FIFO or the like in its place is refused rather
  // than waited on.
  auto opened = base::OpenRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) {
    base::Error cause = opened.error();
    if (cause.Is(base::ErrSymlink()) || cause.Is(base::ErrNotRegular())) {
      cause = base::Error::WithCause(fmt::format("{}: {}", path, cause.message()), cause);
    }
    return base::Wrapf(cause, "opening the lock file");
  }
  int rc;
  do {
    rc = ::flock(opened->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    held().push_back(std::move(*opened));
    return true;
  }
  int err = errno;
  if (err == EWOULDBLOCK) return false;
  return base::Wrapf(base::FromErrno(err), "locking {}", path);
}

base::Result<bool> SingleInstanceWait(const std::string& dir, base::Duration wait,
                                      base::NowFunc now, SleepFn sleep) {
  return SingleInstanceWait(base::Context::Background(), dir, wait, std::move(now),
                            std::move(sleep));
}

base::Result<bool> SingleInstanceWait(const base::Context& ctx, const std::string& dir,
                                      base::Duration wait, base::NowFunc now, SleepFn sleep) {
  if (!now) now = base::Now;
  if (!sleep) sleep = [&ctx](base::Duration d) { (void)ctx.wait_for(d); };
  base::Time deadline = now() + wait;
  for (;;) {
    if (ctx.done()) return ctx.err();
    base::Result<bool> r = SingleInstance(dir);
    if (!r.ok() || *r || now() >= deadline) return r;
    sleep(kLockRetry);
  }
}

void ReleaseLock() { held().clear(); }

}  // namespace orvel::service
