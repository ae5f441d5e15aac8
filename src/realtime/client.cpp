#include "realtime/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

#include "base/scope.h"
#include "base/strings.h"
#include "base/thread.h"
#include "realtime/frame.h"
#include "realtime/serve.h"

namespace orvel::realtime {
namespace {

using base::Error;
using base::Errorf;
using base::Result;

// The parts of a base address that the endpoint is made from.
struct url {
  std::string scheme;
  bool hasAuthority = false;
  std::string userinfo;
  std::string hostport;  // as written, brackets included
  std::string host;      // brackets removed
  std::string port;
  std::string path;
};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Error parseError(std::string_view raw, std::string_view why) {
  return Errorf("parse {}: {}", base::Quote(raw), why);
}

// Checks that every "%" starts a two-digit escape.
Error checkEscapes(std::string_view raw, std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // For "a%4" the "%" is at 1 and the size is 3, so 1 + 2 >= 3 rejects it before the missing
    // digit is read, and the message quotes "%4".
    if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
      std::string_view bad = part.substr(i, std::min<std::size_t>(3, part.size() - i));
      return parseError(raw, fmt::format("invalid URL escape {}", base::Quote(bad)));
    }
  }
  return {};
}

// A small URL parser with the rules that matter for a base address: scheme, authority with
// host and optional port, path; the query and fragment are dropped.
Result<url> parseURL(std::string_view raw) {
  // Refusing control characters first also keeps line breaks in the address out of the request
  // target and host header that New builds from it.
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return parseError(raw, "net/url: invalid control character in URL");
  }
  // find returns npos when there is no "#", and min then keeps the whole text. The fragment goes
  // before the query because a "?" after "#" belongs to the fragment.
  std::string_view rest = raw.substr(0, std::min(raw.find('#'), raw.size()));
  url u;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. Otherwise the scan stops with the scheme empty, which
      // New refuses.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(raw, "missing protocol scheme");
      u.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, std::min(rest.find('?'), rest.size()));
  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest = rest.substr(2);
    std::size_t slash = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, slash);
    rest = rest.substr(slash);
    // The last "@" is the separator, so user information may itself contain one.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.hostport = std::string(authority);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is looked for after the bracket:
    // "[::1]:8443" gives host "::1" and port ":8443".
    if (!authority.empty() && authority.front() == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':') {
        return parseError(raw, fmt::format("invalid port {} after host", base::Quote(after)));
      }
      port = after;
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon);
    }
    if (!port.empty()) {
      // The port still has its colon here, hence the + 1. A lone ":" passes as an empty port,
      // which New replaces with the scheme's default.
      bool digits = std::all_of(port.begin() + 1, port.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (!digits)
        return parseError(raw, fmt::format("invalid port {} after host", base::Quote(port)));
      port.remove_prefix(1);
    }
    if (Error e = checkEscapes(raw, host); e) return e;
    u.host = std::string(host);
    u.port = std::string(port);
  }
  if (Error e = checkEscapes(raw, rest); e) return e;
  u.path = std::string(rest);
  return u;
}

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multi-byte character becomes several escapes. "a/b c" becomes
  // "a%2Fb+c": "/" is 0x2F, whose halves 2 and 15 pick "2" and "F".
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Good for measuring intervals and not as a calendar time; changes to the system clock do not
// affect it.
base::Time steadyNow() {
  return base::Time(std::chrono::duration_cast<base::Duration>(
      std::chrono::steady_clock::now().time_since_epoch()));
}

// Calls the cancel function when the scope ends.

// One frame read from the connection.
Result<detail::message> readMessage(const base::Context& ctx, detail::conn& c) {
  // A failed read and an undecodable frame both come back as errors, so either one ends the join
  // or serve that called this.
  auto text = c.read(ctx);
  if (!text.ok()) return text.error();
  auto m = detail::decode(*text);
  if (!m.ok()) return base::Wrap(m.error(), "unreadable frame");
  return m;
}

// What a listening task needs, copied when it starts so that it never reaches back into the
// Client (which may go away from inside a callback).
struct settings {
  detail::target target;
  std::string anonKey;
  Tuning tuning;
  std::function<void(const std::string&)> Logf;

  void logf(const std::string& line) const {
    if (Logf) Logf(line);
  }
};

Result<std::unique_ptr<detail::conn>> join(const settings& s, const base::Context& ctx,
                                           const std::string& channel) {
  auto [jctx, cancel] = base::WithTimeout(ctx, s.tuning.JoinLimit);
  base::ScopeExit release{[c = cancel] { c(); }};
  detail::dialOptions opts;
  opts.extraRootsPEM = s.tuning.ExtraRootsPEM;
  opts.trust = s.tuning.Trust ? *s.tuning.Trust : SystemTrust();
  auto c = detail::dial(jctx, s.target, opts);
  if (!c.ok()) return base::Wrap(c.error(), "realtime: connecting");
  std::unique_ptr<detail::conn> conn = std::move(c).value();
  Error err = conn->write(jctx, detail::encode(detail::joinMessage(channel, s.anonKey)));
  if (err) return base::Wrap(err, "realtime: joining");
  for (;;) {
    auto m = readMessage(jctx, *conn);
    if (!m.ok()) return base::Wrap(m.error(), "realtime: joining");
    // The reply to our join; its topic is not looked at.
    if (m->Event != "phx_reply" || m->Ref != "1") continue;
    std::string status = detail::replyStatus(m->Payload.text);
    if (status != "ok")
      return Errorf("realtime: the server refused the channel ({})", base::ForLog(status));
    return conn;
  }
}

// Takes over a connection that has already joined and returns only once ctx is done; a refused or
// failed join just leads to another try.
void rejoinLoop(const settings& s, const base::Context& ctx, std::unique_ptr<detail::conn> c,
                const std::string& channel, const Callback& callback) {
  const Tuning& t = s.tuning;
  base::NowFunc now = t.Now ? t.Now : base::NowFunc(steadyNow);
  base::SleepFunc sleep = t.Sleep ? t.Sleep : base::SleepFunc(base::sleepCtx);
  base::Duration pause = t.FirstPause;
  for (;;) {
    base::Time started = now();
    Error err = detail::serve(ctx, *c, channel, callback, t);
    c.reset();  // closes at once
    if (ctx.done()) return;
    s.logf(fmt::format("realtime: connection lost ({}); joining again", err));
    // A connection that lasted longer than Stable resets the pause. One that drops sooner keeps
    // the grown pause, so a server that accepts and then hangs up is not retried at full speed.
    if (now() - started > t.Stable) pause = t.FirstPause;
    for (;;) {
      (void)sleep(ctx, pause);
      // The result of the sleep is ignored, so cancellation during the pause is noticed here,
      // before another connection is made.
      if (ctx.done()) return;
      auto r = join(s, ctx, channel);
      // Doubles after a successful join too. With a first pause of 1 s and a maximum of 30 s the
      // waits are 1, 2, 4, 8, 16, 30 and then stay at 30.
      pause = std::min(pause * 2, t.MaxPause);
      if (r.ok()) {
        c = std::move(r).value();
        break;
      }
      if (ctx.done()) return;
    }
    s.logf("realtime: joined again");
  }
}

}  // namespace

Client::Client() { std::tie(life_, endLife_) = base::WithCancel(base::Context::Background()); }

Result<std::shared_ptr<Client>> Client::New(std::string_view baseURL, std::string_view key) {
  // Trailing slashes go first so that appending the path below does not produce a double slash.
  auto u = parseURL(base::TrimRight(baseURL, "/"));
  if (!u.ok()) return u.error();
  std::string scheme;
  if (u->scheme == "http") {
    scheme = "ws";
  } else if (u->scheme == "https") {
    scheme = "wss";
  } else {
    return Errorf("unexpected scheme {}", base::Quote(u->scheme));
  }
  // Parameters sorted by name.
  std::string resource =
      u->path + "/realtime/v1/websocket?apikey=" + queryEscape(key) + "&vsn=1.0.0";
  std::shared_ptr<Client> c(new Client());
  c->endpoint_ = scheme + ":";
  if (u->hasAuthority) {
    c->endpoint_ += "//";
    if (!u->userinfo.empty()) c->endpoint_ += u->userinfo + "@";
    c->endpoint_ += u->hostport;
  }
  c->endpoint_ += resource;
  c->anonKey_ = std::string(key);
  c->target_.tls = scheme == "wss";
  c->target_.host = u->host;
  c->target_.port = u->port.empty() ? (c->target_.tls ? "443" : "80") : u->port;
  // The host header keeps the brackets and port as written, whereas target_.host has the brackets
  // removed.
  c->target_.hostHeader = u->hostport;
  // The path lacks a leading slash when the address has no authority, as in "http:x"; the request
  // target then gets one.
  c->target_.resource = resource.front() == '/' ? resource : "/" + resource;
  return c;
}

Client::~Client() {
  endLife_();
  // The last owner may let go from inside a callback, on a task's own thread, which cannot join
  // itself: that task, cancelled now, ends by itself and touches nothing of the client.
  (void)tasks_.DetachSelf();
}

Error Client::Listen(const base::Context& ctx, const std::string& channel, Callback callback) {
  auto s = std::make_shared<const settings>(settings{target_, anonKey_, tuning, Logf});
  auto c = join(*s, ctx, channel);
  if (!c.ok()) return c.error();
  auto [tctx, cancel] = base::WithCancel(ctx);
  // Shared only so that the task's function can be copied; the task alone uses it.
  auto conn = std::make_shared<std::unique_ptr<detail::conn>>(std::move(c).value());
  try {
    tasks_.Go("live read", [s, tctx = tctx, cancel = cancel, life = life_, channel,
                            callback = std::move(callback), conn] {
      // The client's end ends the task too.
      base::CancelHook gone = life.on_cancel([cancel] { cancel(); });
      rejoinLoop(*s, tctx, std::move(*conn), channel, callback);
      cancel();
    });
  } catch (const std::exception& e) {
    cancel();
    return Errorf("realtime: starting the listener: {}", e.what());
  }
  return {};
}

Error detail::serve(const base::Context& ctx, conn& c, const std::string& channel,
                    const Callback& callback, const Tuning& tuning) {
  // A context of its own lets a failed heartbeat interrupt the read while the caller's stays live,
  // which is how rejoinLoop knows to join again.
  auto [sctx, cancel] = base::WithCancel(ctx);
  base::ScopeExit release{[c = cancel] { c(); }};
  // The heartbeat reports on the connection's thread, possibly after serve has returned.
  struct heartbeatState {
    std::mutex mu;
    Error err;
  };
  auto hb = std::make_shared<heartbeatState>();
  c.startHeartbeat(
      tuning.HeartbeatEvery, tuning.HeartbeatLimit,
      [ref = std::uint64_t{1}]() mutable {
        // The count starts at 1 and is raised before use, so the first heartbeat carries "2" and
        // cannot be confused with the join's "1".
        return detail::encode(detail::heartbeatMessage(std::to_string(++ref)));
      },
      [hb, cancel = cancel](Error err) {
        {
          // The error is stored before the cancel below wakes the reader, so serve finds it there.
          std::lock_guard<std::mutex> l(hb->mu);
          hb->err = std::move(err);
        }
        cancel();
      });
  const std::string topic = detail::topicOf(channel);
  for (;;) {
    auto m = readMessage(sctx, c);
    if (!m.ok()) {
      cancel();
      std::lock_guard<std::mutex> l(hb->mu);
      // After a failed heartbeat the read reports little more than the cancellation, so the
      // heartbeat's error takes precedence as the real cause.
      return hb->err ? hb->err : m.error();
    }
    if (m->Topic != topic) continue;
    if (m->Event == "broadcast") {
      auto b = detail::decodeBroadcast(m->Payload.text);
      // An unreadable or unnamed broadcast is skipped without dropping the connection.
      if (!b.ok() || b->Event.empty()) continue;
      try {
        // Runs on the reading thread, so no further frame is read until the callback returns.
        callback(b->Event, b->Payload);
      } catch (...) {
        // A callback must not end the channel.
      }
    } else if (m->Event == "phx_close" || m->Event == "phx_error") {
      // Returning an error here makes rejoinLoop drop the connection and join afresh.
      cancel();
      return Error::New("the server closed the channel");
    }
  }
}

}  // namespace orvel::realtime
