// The live input session of Remote: start, watch, end, and the signed batches it receives.
#include <atomic>
#include <cmath>
#include <thread>

#include "base/event.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "remote/detail.h"
#include "remote/remote.h"
#include "remote/session.h"

namespace orvel::remote {

namespace {

// Keeps at most one live input session and turns its verified messages into mouse and keyboard
// calls. startSession ends the old session, joins the channel on a thread of its own, and installs
// the new session only once the join succeeded; a second thread then ends it when it expires.
// Messages enter through receive, which verifies them under mu_ and applies them after releasing
// it. mu_ guards the session, its stop function and the log throttles, while watchers_mu_ guards
// the thread list. Stop functions are copied out under mu_ and called after it is released.
constexpr base::Duration kListenLimit = std::chrono::seconds(10);
// Names outside this list are dropped before they reach System::Key, so a new key must be added
// here as well as in the platform's table.
const char* const kKeyNames[] = {"enter",  "backspace", "tab",    "escape",  "space",
                                 "delete", "up",        "down",   "left",    "right",
                                 "home",   "end",       "pageup", "pagedown"};

bool isKeyName(const std::string& name) {
  for (const char* k : kKeyNames) {
    if (name == k) return true;
  }
  return false;
}

bool isButton(const std::string& b) { return b == "l" || b == "r" || b == "m"; }

// The i-th element of an event, or null.
const base::Json& at(const base::Json& event, std::size_t i) {
  // Static because a reference to it is returned. Missing elements thus read as null, which the
  // helpers below turn into an empty string or 0.
  static const base::Json null;
  return i < event.size() ? event[i] : null;
}

std::string textAt(const base::Json& event, std::size_t i) {
  const auto& v = at(event, i);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double numberAt(const base::Json& event, std::size_t i) {
  const auto& v = at(event, i);
  return v.is_number() ? v.get<double>() : 0;
}

}  // namespace

Remote::~Remote() {
  base::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    session_.reset();
    stop = stop_;
    stop_ = {};
  }
  stop();
  watchers_.Join();
}

base::Result<Result> Remote::startSession(const base::Context& ctx) {
  if (!o_.System->Caps().Input) {
    return Fail("unsupported", "the mouse and the keyboard cannot be driven on this system");
  }
  if (!o_.Listener) return Fail("unsupported", "this Orvel Agent has no live channel");
  endSession("replaced by a new one");
  watchers_.Reap();

  auto made = NewSession(o_.Now());
  if (!made.ok()) return Fail("failed", "no random numbers: " + made.error().message());
  auto s = std::make_shared<Session>(std::move(*made));

  // The session's own context: it outlives the command that started it.
  auto [sctx, cancel] = base::WithCancel(base::Context::Background());

  // The opening's outcome: err is written once, before ready is notified, and read only after a
  // wait that saw ready (the event's order makes that safe without a lock).
  struct outcome {
    base::Event ready;
    base::Error err;
  };
  auto out = std::make_shared<outcome>();
  std::weak_ptr<Remote> self = weak_from_this();
  ListenCallback callback = [self, s](const std::string& event, const base::RawJson& payload) {
    if (auto r = self.lock()) r->receive(s, event, payload);
  };
  watchers_.Go("live open", [listener = o_.Listener, sctx = sctx, channel = s->Channel,
                             callback = std::move(callback), out] {
    out->err = listener->Listen(sctx, channel, callback);
    out->ready.Notify();
  });

  if (!out->ready.Wait(ctx, kListenLimit)) {
    cancel();
    return Fail("failed", "could not open the live channel in time");
  }
  if (out->err) {
    cancel();
    return Fail("failed", "could not open the live channel: " + out->err.message());
  }

  {
    std::lock_guard lock(mu_);
    session_ = s;
    stop_ = cancel;
    applied_ = 0;
    refusedWhy_.clear();
  }
  watchers_.Go("live expiry", [this, sctx = sctx, s] { watch(sctx, s); });
  o_.Log.Printf("remote: mouse and keyboard session opened from Orvel");
  audit([&](Audit& a) { return a.SessionOpened(s->Channel); });
  base::OrderedJson data = {{"channel", s->Channel},
                            {"idle_seconds", 300},
                            {"key", s->Key()},
                            {"max_seconds", 1800}};
  return Result{std::move(data), {}};
}

void Remote::watch(const base::Context& ctx, std::shared_ptr<Session> s) {
  while (true) {
    if (base::Cancelled(o_.Sleep(ctx, SessionLimits::kCheckEvery)) || ctx.done()) return;
    base::CancelFunc stop;
    std::uint64_t applied = 0;
    std::map<std::string, std::uint64_t> why;
    {
      // Checked and cleared in one hold, so a session started meanwhile is never ended here.
      std::lock_guard lock(mu_);
      if (session_ != s) return;
      if (!s->Expired(o_.Now())) continue;
      session_.reset();
      stop = stop_;
      stop_ = {};
      applied = applied_;
      why = std::move(refusedWhy_);
      refusedWhy_.clear();
    }
    stop();
    o_.Log.Printf("remote: mouse and keyboard session closed ({})", "ran out");
    audit([&](Audit& a) { return a.SessionClosed(s->Channel, "ran out", applied, why); });
    return;
  }
}

void Remote::endSession(const std::string& reason) {
  base::CancelFunc stop;
  std::shared_ptr<Session> s;
  std::uint64_t applied = 0;
  std::map<std::string, std::uint64_t> why;
  {
    std::lock_guard lock(mu_);
    if (!session_) return;
    s = std::move(session_);
    session_.reset();
    stop = stop_;
    stop_ = {};
    applied = applied_;
    why = std::move(refusedWhy_);
    refusedWhy_.clear();
  }
  stop();
  o_.Log.Printf("remote: mouse and keyboard session closed ({})", reason);
  audit([&](Audit& a) { return a.SessionClosed(s->Channel, reason, applied, why); });
}

void Remote::receive(const std::shared_ptr<Session>& s, const std::string& event,
                     const base::RawJson& payload) {
  if (event != "i" || payload.text.size() > SessionLimits::kMaxPayload) return;
  auto j = base::ParseJson(payload.text);
  if (!j.ok() || !(j->is_object() || j->is_null())) return;
  std::uint64_t counter = 0;
  std::string message, signature;
  if (j->is_object()) {
    if (auto it = j->find("c"); it != j->end() && !it->is_null()) {
      if (!it->is_number_unsigned()) return;
      counter = it->get<std::uint64_t>();
    }
    for (auto [key, field] : {std::pair{"m", &message}, std::pair{"h", &signature}}) {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) continue;
      if (!it->is_string()) return;
      *field = it->get<std::string>();
    }
  }

  base::Time now = o_.Now();
  {
    std::lock_guard lock(mu_);
    base::Error err = session_ == s ? Verify(s.get(), now, counter, message, signature)
                                    : base::Errorf("no remote session");
    if (err) {
      // Only a batch meant for this session counts against it; what comes without one is noise.
      if (session_ == s) {
        const std::string& why = err.message();
        refusedWhy_[refusedWhy_.size() < 16 || refusedWhy_.count(why) ? why : "other reasons"]++;
      }
      refused_++;
      if (base::IsZero(logged_) || now - logged_ >= SessionLimits::kLogEvery) {
        o_.Log.Printf("remote: refused {} message(s) on the live channel (last: {})", refused_,
                      err);
        refused_ = 0;
        logged_ = now;
      }
      return;
    }
    applied_++;
  }
  if (Enabled() && apply(message) && o_.OnPoke) o_.OnPoke();
}

// For example, [["m",5,0],["c","l"],["p"]] moves 5 right, clicks the left button and returns true.
// Unknown names are skipped.
bool Remote::apply(std::string_view message) {
  auto parsed = base::ParseJson(message);
  if (!parsed.ok() || !parsed->is_array()) return false;
  bool poke = false;
  // Reports a failure and returns false, but the batch goes on with its next event.
  auto check = [this](const base::Error& err) {
    if (err) inputFailed(err);
    return !err;
  };
  std::size_t n = 0;
  for (const auto& event : *parsed) {
    // Skipped and malformed events count towards the limit too.
    if (n++ >= SessionLimits::kMaxEvents) break;
    if (!event.is_array()) continue;
    std::string name = textAt(event, 0);
    if (name == "m") {
      int dx = detail::clamp(at(event, 1), SessionLimits::kMaxMove);
      int dy = detail::clamp(at(event, 2), SessionLimits::kMaxMove);
      if (dx != 0 || dy != 0) check(o_.System->MouseMove(dx, dy));
    } else if (name == "s") {
      int dx = detail::clamp(at(event, 1), SessionLimits::kMaxScroll);
      int dy = detail::clamp(at(event, 2), SessionLimits::kMaxScroll);
      if (dx != 0 || dy != 0) check(o_.System->Scroll(dx, dy));
    } else if (name == "b") {
      std::string button = textAt(event, 1);
      // A missing or non-numeric state reads as 0, which releases the button.
      if (isButton(button)) check(o_.System->MouseButton(button, numberAt(event, 2) != 0));
    } else if (name == "c") {
      std::string button = textAt(event, 1);
      // The release is sent only if the press succeeded.
      if (isButton(button) && check(o_.System->MouseButton(button, true))) {
        check(o_.System->MouseButton(button, false));
      }
    } else if (name == "k") {
      std::string key = textAt(event, 1);
      if (isKeyName(key)) check(o_.System->Key(key));
    } else if (name == "t") {
      std::string text = textAt(event, 1);
      // Text over the limit is dropped whole, not cut.
      if (!text.empty() && detail::countChars(text) <= SessionLimits::kMaxTextChars) {
        check(o_.System->TypeText(text));
      }
    } else if (name == "p") {
      poke = true;
    }
  }
  return poke;
}

// Failures within the interval are not counted, unlike refusals.
void Remote::inputFailed(const base::Error& err) {
  base::Time now = o_.Now();
  std::lock_guard lock(mu_);
  if (!base::IsZero(inputLogged_) && now - inputLogged_ < SessionLimits::kLogEvery) return;
  o_.Log.Printf("remote: a mouse or keyboard event failed: {}", err);
  inputLogged_ = now;
}

// Checks expiry itself, because an expired session stays installed until the next check by watch.
bool Remote::SessionActive() {
  base::Time now = o_.Now();
  std::lock_guard lock(mu_);
  return session_ && !session_->Expired(now);
}

void Remote::Close() { endSession("Orvel Agent is stopping"); }

void Remote::audit(const std::function<base::Error(Audit&)>& write) {
  if (!o_.Audit) return;
  if (base::Error err = write(*o_.Audit)) {
    o_.Log.Printf("remote: could not add to {}: {}", kAuditFile, err);
  }
}

namespace detail {

// Limits are applied before the cast, since converting a double outside the range of int is
// undefined. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int clamp(const base::Json& number, double limit) {
  if (!number.is_number()) return 0;
  double v = number.get<double>();
  if (v > limit) return static_cast<int>(limit);
  if (v < -limit) return static_cast<int>(-limit);
  return static_cast<int>(std::round(v));
}

// Counts code points, with each byte that starts no valid sequence as one. The bytes C3 A9 count
// as 1, but C3 alone at the end also counts as 1.
std::size_t countChars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool valid = len > 0 && i + len <= s.size() && base::ValidUTF8(s.substr(i, len));
    i += valid ? len : 1;
    n++;
  }
  return n;
}

}  // namespace detail

}  // namespace orvel::remote
