// Error values that carry their full message and keep their cause attached.
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace orvel::base {

// An error value; a default-constructed Error means "no error". Copies are cheap (shared,
// immutable).
class [[nodiscard]] Error {
 private:
  struct Node;

 public:
  Error() = default;

  // A new error with this message and no cause.
  static Error New(std::string message);
  // A new error whose message is given whole and whose cause is `cause`.
  static Error WithCause(std::string message, Error cause);
  // A new error with a typed payload that As<T>() finds later.
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {}) {
    return make(std::move(message), std::move(cause), std::any(std::move(payload)), nullptr);
  }
  // A sentinel: compare with Is(). Keep sentinels in function-local statics or globals.
  static Error Sentinel(std::string message);
  // An error that reads as `message` but also Is(`kind`) (e.g. an errno error that is ErrNotExist).
  static Error OfKind(std::string message, const Error& kind, Error cause = {});

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text; empty when there is no error.
  const std::string& message() const;
  // The attached cause; an empty Error when there is none.
  Error cause() const;

  // Whether this error or any cause in its chain is `sentinel` (or was made OfKind it).
  bool Is(const Error& sentinel) const;

  // The first payload of type T down the chain, or null.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload.has_value() && n->payload.type() == typeid(T)) {
        return std::any_cast<T>(&n->payload);
      }
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any payload;
    const Node* kind = nullptr;
  };
  static Error make(std::string message, Error cause, std::any payload, const Node* kind);
  std::shared_ptr<const Node> node_;
};

// Errorf("reading {}", path): a new error with a formatted message.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

// Wrapf(cause, "opening {}", path): "opening /x: <cause text>", with the cause attached.
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::WithCause(fmt::format(f, std::forward<A>(args)...) + ": " + cause.message(), cause);
}

// Wrap(cause, "prefix") == Wrapf(cause, "{}", prefix).
Error Wrap(const Error& cause, std::string_view prefix);

// Errors of the operating system.
const Error& ErrNotExist();
const Error& ErrExist();
const Error& ErrPermission();
// Context ends.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// The error for an errno value: its text is strerror's; ENOENT is ErrNotExist, EEXIST ErrExist,
// EACCES/EPERM ErrPermission. The errno value is the payload (As<Errno>()).
struct Errno {
  int code;
};
Error FromErrno(int code);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The value, or `fallback` when there is an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace orvel::base

template <>
struct fmt::formatter<orvel::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvel::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
