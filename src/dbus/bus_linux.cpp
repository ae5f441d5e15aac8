#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/fd.h"
#include "base/strings.h"
#include "dbus/dbus.h"

namespace orvel::dbus {

namespace {

base::Error errnoError(int negative) { return base::FromErrno(-negative); }

std::uint64_t nowUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

struct messageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using messagePtr = std::unique_ptr<sd_bus_message, messageUnref>;

base::Error appendArg(sd_bus_message* m, const Arg& a) {
  int r = std::visit(
      [m](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          int b = v ? 1 : 0;
          return sd_bus_message_append_basic(m, 'b', &b);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return sd_bus_message_append_basic(m, 'i', &v);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          return sd_bus_message_append_basic(m, 'u', &v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sd_bus_message_append_basic(m, 'x', &v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return sd_bus_message_append_basic(m, 't', &v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sd_bus_message_append_basic(m, 'd', &v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sd_bus_message_append_basic(m, 's', v.c_str());
        } else {
          return sd_bus_message_append_basic(m, 'o', v.value.c_str());
        }
      },
      a);
  if (r < 0) return base::Wrap(errnoError(r), "adding an argument");
  return {};
}

// Reads the next value of the message into out; 0 at the end of the current container.
int readValue(sd_bus_message* m, Value& out, int depth) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  out.type = type;
  switch (type) {
    case 'a':
    case 'r':
    case 'e':
    case 'v': {
      if (depth > 32) return -EBADMSG;
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      for (;;) {
        Value item;
        r = readValue(m, item, depth + 1);
        if (r < 0) return r;
        if (r == 0) break;
        out.items.push_back(std::move(item));
      }
      r = sd_bus_message_exit_container(m);
      return r < 0 ? r : 1;
    }
    case 's':
    case 'o':
    case 'g': {
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, type, &s);
      if (r > 0 && s != nullptr) out.text = s;
      return r;
    }
    case 'b': {
      int b = 0;
      r = sd_bus_message_read_basic(m, type, &b);
      out.flag = b != 0;
      return r;
    }
    case 'd':
      return sd_bus_message_read_basic(m, type, &out.real);
    default: {
      union {
        std::uint8_t y;
        std::int16_t n;
        std::uint16_t q;
        std::int32_t i;
        std::uint32_t u;
        std::int64_t x;
        std::uint64_t t;
      } v{};
      r = sd_bus_message_read_basic(m, type, &v);
      if (r <= 0) return r;
      switch (type) {
        case 'y':
          out.number = v.y;
          break;
        case 'n':
          out.number = v.n;
          break;
        case 'q':
          out.number = v.q;
          break;
        case 'i':
        case 'h':
          out.number = v.i;
          break;
        case 'u':
          out.number = v.u;
          break;
        case 'x':
          out.number = v.x;
          break;
        case 't':
          out.number = v.t > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(v.t);
          break;
        default:
          return -EBADMSG;
      }
      return r;
    }
  }
}

base::Result<std::vector<Value>> readAll(sd_bus_message* m) {
  std::vector<Value> out;
  for (;;) {
    Value v;
    int r = readValue(m, v, 0);
    if (r < 0) return base::Wrap(errnoError(r), "reading the reply");
    if (r == 0) return out;
    out.push_back(std::move(v));
  }
}

std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

}  // namespace

bool Value::isInteger() const {
  return type == 'y' || type == 'n' || type == 'q' || type == 'i' || type == 'u' || type == 'x' ||
         type == 't' || type == 'h';
}

// The connection and the lock that serialises its use. sd-bus objects are not thread-safe; the
// lock is recursive so that a subscription callback may call on the same connection.
struct Bus::State {
  std::recursive_mutex mu;
  sd_bus* bus = nullptr;
  ~State() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }

  // Made readable when a Call has dispatched, so that a Listen polling without the lock looks
  // again at what that Call may have read for it.
  base::Fd kick{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // What to poll for: the connection's descriptor, events and timeout in milliseconds (-1 none).
  // Called with mu held.
  base::Error pollArgs(pollfd& p, int& ms) {
    int fd = sd_bus_get_fd(bus);
    if (fd < 0) return errnoError(fd);
    int events = sd_bus_get_events(bus);
    if (events < 0) return errnoError(events);
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0) until = UINT64_MAX;
    ms = -1;
    if (until != UINT64_MAX) {
      std::uint64_t now = nowUsec();
      ms = until <= now
               ? 0
               : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 3600 * 1000));
    }
    p = {fd, static_cast<short>(events), 0};
    return {};
  }
};

namespace {

base::Error pollOn(pollfd* p, int n, int ms) {
  int r = ::poll(p, static_cast<nfds_t>(n), ms);
  if (r < 0 && errno != EINTR) return base::FromErrno(errno);
  return {};
}

void drain(int fd) {
  std::uint64_t v = 0;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

void notify(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

struct Subscription::State {
  std::shared_ptr<Bus::State> bus;
  sd_bus_slot* slot = nullptr;
  std::function<void(const Signal&)> callback;
  ~State() {
    if (slot != nullptr) {
      std::lock_guard lock(bus->mu);
      sd_bus_slot_unref(slot);
    }
  }
};

Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;

namespace {

// An eventfd that ctx's end makes readable, so that a poll waiting on the bus wakes up.
struct wakeOnCancel {
  base::Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  base::CancelHook hook;
  explicit wakeOnCancel(const base::Context& ctx) {
    int f = fd.get();
    if (f >= 0) {
      hook = ctx.on_cancel([f] { notify(f); });
    }
  }
};

struct callState {
  bool done = false;
  messagePtr reply;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<callState*>(userdata);
  st->done = true;
  st->reply.reset(sd_bus_message_ref(m));
  return 0;
}

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* cb = static_cast<std::function<void(const Signal&)>*>(userdata);
  Signal sig{text(sd_bus_message_get_sender(m)),
             text(sd_bus_message_get_path(m)),
             text(sd_bus_message_get_interface(m)),
             text(sd_bus_message_get_member(m)),
             {}};
  auto args = readAll(m);
  if (!args.ok()) return 0;  // a malformed signal is dropped
  sig.args = std::move(*args);
  (*cb)(sig);
  return 0;
}

std::string callName(const MethodCall& c) {
  std::string s = c.interface.empty() ? c.member : c.interface + "." + c.member;
  if (!c.destination.empty()) s += " of " + c.destination;
  return s;
}

}  // namespace

base::Result<std::unique_ptr<Bus>> Bus::System() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return base::Wrap(errnoError(r), "connecting to the system bus");
  auto s = std::make_shared<State>();
  s->bus = bus;
  return std::unique_ptr<Bus>(new Bus(std::move(s)));
}

base::Result<std::unique_ptr<Bus>> Bus::Session() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return base::Wrap(errnoError(r), "connecting to the session bus");
  auto s = std::make_shared<State>();
  s->bus = bus;
  return std::unique_ptr<Bus>(new Bus(std::move(s)));
}

base::Result<std::unique_ptr<Bus>> Bus::Address(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    if (bus != nullptr) sd_bus_unref(bus);
    return base::Wrapf(errnoError(r), "connecting to the bus at {}", base::ForLog(address));
  }
  auto s = std::make_shared<State>();
  s->bus = bus;
  return std::unique_ptr<Bus>(new Bus(std::move(s)));
}

Bus::~Bus() = default;

base::Result<std::vector<Value>> Bus::Call(const base::Context& ctx, const MethodCall& call,
                                           base::Duration limit) {
  if (ctx.done()) return ctx.err();
  std::lock_guard lock(state_->mu);
  sd_bus* bus = state_->bus;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(
      bus, &raw, call.destination.empty() ? nullptr : call.destination.c_str(), call.path.c_str(),
      call.interface.empty() ? nullptr : call.interface.c_str(), call.member.c_str());
  if (r < 0) return base::Wrapf(errnoError(r), "calling {}", callName(call));
  messagePtr m(raw);
  for (const Arg& a : call.args) {
    if (auto err = appendArg(m.get(), a)) return base::Wrapf(err, "calling {}", callName(call));
  }
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  std::uint64_t timeout = usec <= 0 ? 1 : static_cast<std::uint64_t>(usec);

  callState st;
  sd_bus_slot* slot = nullptr;
  r = sd_bus_call_async(bus, &slot, m.get(), onReply, &st, timeout);
  if (r < 0) return base::Wrapf(errnoError(r), "calling {}", callName(call));
  // The slot must go before st does: dropping it also cancels a call still waiting.
  std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> slotGuard(slot, sd_bus_slot_unref);

  wakeOnCancel wake(ctx);
  struct kickOnExit {
    int fd;
    ~kickOnExit() { notify(fd); }
  } kicked{state_->kick.get()};
  while (!st.done) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return base::Wrapf(errnoError(r), "calling {}", callName(call));
    if (st.done) break;
    if (ctx.done()) return ctx.err();
    if (r > 0) continue;
    pollfd p[2] = {{}, {wake.fd.get(), POLLIN, 0}};
    int ms = -1;
    base::Error err = state_->pollArgs(p[0], ms);
    if (!err) err = pollOn(p, 2, ms);
    if (err) return base::Wrapf(err, "calling {}", callName(call));
  }
  const sd_bus_error* e = sd_bus_message_get_error(st.reply.get());
  if (e != nullptr && sd_bus_error_is_set(e)) {
    RemoteError re{text(e->name), text(e->message)};
    if (re.name == SD_BUS_ERROR_TIMEOUT || re.name == SD_BUS_ERROR_NO_REPLY) {
      return base::Error::OfKind(fmt::format("calling {}: no answer within {}", callName(call),
                                             base::FormatDuration(limit)),
                                 base::ErrDeadlineExceeded());
    }
    std::string msg = fmt::format("calling {}: {}", callName(call), base::ForLog(re.name));
    if (!re.message.empty()) msg += ": " + base::ForLog(re.message);
    return base::Error::WithPayload(std::move(msg), std::move(re));
  }
  return readAll(st.reply.get());
}

base::Result<Value> Bus::Property(const base::Context& ctx, const std::string& destination,
                                  const std::string& path, const std::string& interface,
                                  const std::string& name, base::Duration limit) {
  auto r = Call(
      ctx, {destination, path, "org.freedesktop.DBus.Properties", "Get", {interface, name}}, limit);
  if (!r.ok()) return r.error();
  if (r->empty()) return base::Errorf("reading {}.{}: an empty answer", interface, name);
  return (*r)[0].unwrap();
}

base::Result<std::vector<std::string>> Bus::ListNames(const base::Context& ctx,
                                                      base::Duration limit) {
  auto r = Call(
      ctx,
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", {}},
      limit);
  if (!r.ok()) return r.error();
  std::vector<std::string> names;
  if (!r->empty()) {
    for (const Value& v : (*r)[0].items) {
      if (v.isText()) names.push_back(v.text);
    }
  }
  return names;
}

base::Result<bool> Bus::NameHasOwner(const base::Context& ctx, const std::string& name,
                                     base::Duration limit) {
  auto r = Call(ctx,
                {"org.freedesktop.DBus",
                 "/org/freedesktop/DBus",
                 "org.freedesktop.DBus",
                 "NameHasOwner",
                 {name}},
                limit);
  if (!r.ok()) return r.error();
  return !r->empty() && (*r)[0].flag;
}

base::Result<Subscription> Bus::Subscribe(const Match& match,
                                          std::function<void(const Signal&)> callback) {
  auto st = std::make_unique<Subscription::State>();
  st->bus = state_;
  st->callback = std::move(callback);
  auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  std::lock_guard lock(state_->mu);
  int r = sd_bus_match_signal_async(state_->bus, &st->slot, opt(match.sender), opt(match.path),
                                    opt(match.interface), opt(match.member), onSignal, nullptr,
                                    &st->callback);
  if (r < 0) {
    st->slot = nullptr;
    return base::Wrap(errnoError(r), "subscribing to a signal");
  }
  Subscription sub;
  sub.state_ = std::move(st);
  return sub;
}

base::Error Bus::Listen(const base::Context& ctx) {
  wakeOnCancel wake(ctx);
  for (;;) {
    if (ctx.done()) return ctx.err();
    pollfd p[3] = {{}, {wake.fd.get(), POLLIN, 0}, {state_->kick.get(), POLLIN, 0}};
    int ms = -1;
    {
      std::lock_guard lock(state_->mu);
      int r = sd_bus_process(state_->bus, nullptr);
      if (r < 0) return base::Wrap(errnoError(r), "listening on the bus");
      if (r > 0) continue;
      if (auto err = state_->pollArgs(p[0], ms)) return base::Wrap(err, "listening on the bus");
      drain(state_->kick.get());
    }
    // Polled without the lock, so that calls from other threads go on meanwhile.
    if (auto err = pollOn(p, 3, ms)) return base::Wrap(err, "listening on the bus");
  }
}

std::string Bus::UniqueName() {
  std::lock_guard lock(state_->mu);
  const char* name = nullptr;
  if (sd_bus_get_unique_name(state_->bus, &name) < 0) return {};
  return text(name);
}

}  // namespace orvel::dbus
