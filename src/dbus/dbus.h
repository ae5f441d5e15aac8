// A small D-Bus client over sd-bus (Linux builds only): a connection to the system bus, the
// session bus or a given address; method calls that end at a time limit or when their context
// ends; property reads; listing names; and signal subscriptions dispatched by a listening thread
// that its context stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace orvel::dbus {

struct ObjectPath {
  std::string value;
};

// One argument of a method call.
using Arg = std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                         std::string, ObjectPath>;

// One value read from a message. `type` is its D-Bus type code: basic types ('b' 'y' 'n' 'q' 'i'
// 'u' 'x' 't' 'd' 'h' in `number`/`real`/`flag`, 's' 'o' 'g' in `text`) or containers ('a' array,
// 'r' struct, 'e' dict entry, 'v' variant) whose members are in `items` (a variant has one).
struct Value {
  char type = 0;
  bool flag = false;
  std::int64_t number = 0;  // every integer type; 't' above INT64_MAX is cut to INT64_MAX
  double real = 0;
  std::string text;
  std::vector<Value> items;

  bool isText() const { return type == 's' || type == 'o' || type == 'g'; }
  bool isInteger() const;
  // A variant's content, or the value itself.
  const Value& unwrap() const { return type == 'v' && !items.empty() ? items[0].unwrap() : *this; }
};

// The error a peer answered with; the payload of the call's error (As<RemoteError>()). Both texts
// come from outside: the error's own text carries them escaped and cut.
struct RemoteError {
  std::string name;     // "org.freedesktop.DBus.Error.AccessDenied", ...
  std::string message;  // as the peer wrote it
};

struct MethodCall {
  std::string destination;  // a bus name; empty on a peer-to-peer connection
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Arg> args;
};

// Which signals a subscription takes; an empty field matches anything.
struct Match {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
};

struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
};

class Bus;

// Keeps a signal subscription; unsubscribes when destroyed (even after its Bus is gone).
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

 private:
  friend class Bus;
  struct State;
  std::unique_ptr<State> state_;
};

// One connection. Calls may come from any thread; they are served one at a time. Subscription
// callbacks run on the thread that is dispatching (Listen, or a Call waiting for its reply), with
// the connection held: a callback may call on the same Bus but must not block for long.
class Bus {
 public:
  // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set, as every D-Bus client honours it).
  static base::Result<std::unique_ptr<Bus>> System();
  // The user's session bus (DBUS_SESSION_BUS_ADDRESS, else the user's runtime folder).
  static base::Result<std::unique_ptr<Bus>> Session();
  // A bus daemon at this address ("unix:path=/tmp/x"), as a client of that bus.
  static base::Result<std::unique_ptr<Bus>> Address(const std::string& address);

  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls a method and gives the reply's arguments. Ends after `limit` (an error that Is
  // ErrDeadlineExceeded) or when ctx ends (ctx's error). A refusal by the peer carries a
  // RemoteError payload.
  base::Result<std::vector<Value>> Call(const base::Context& ctx, const MethodCall& call,
                                        base::Duration limit);
  // org.freedesktop.DBus.Properties.Get, the variant unwrapped.
  base::Result<Value> Property(const base::Context& ctx, const std::string& destination,
                               const std::string& path, const std::string& interface,
                               const std::string& name, base::Duration limit);
  // The names on the bus (unique and well-known).
  base::Result<std::vector<std::string>> ListNames(const base::Context& ctx, base::Duration limit);
  // Whether someone owns the name now.
  base::Result<bool> NameHasOwner(const base::Context& ctx, const std::string& name,
                                  base::Duration limit);

  // Subscribes to signals. The match reaches the bus daemon in order with later calls, so a call
  // made after this returns is answered only once the daemon has the match.
  base::Result<Subscription> Subscribe(const Match& match,
                                       std::function<void(const Signal&)> callback);
  // Dispatches incoming signals to the subscriptions until ctx ends (then ctx's error) or the
  // connection is lost.
  base::Error Listen(const base::Context& ctx);

  // This connection's unique name (":1.42").
  std::string UniqueName();

  struct State;

 private:
  explicit Bus(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvel::dbus
