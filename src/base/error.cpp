/*
 * Builds errors as immutable, shared nodes linked by cause. The constructors go through make, and
 * Is walks the chain comparing node addresses, not text, so a sentinel is one static object that
 * others refer to. FromErrno joins these by mapping system codes to sentinels.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace orvel::base {

Error Error::make(std::string message, Error cause, std::any payload, const Node* kind) {
  Error e;
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause.node_);
  n->payload = std::move(payload);
  // kind is a bare pointer that keeps nothing alive, so the sentinel must outlive the errors made
  // with it.
  n->kind = kind;
  e.node_ = std::move(n);
  return e;
}

Error Error::New(std::string message) { return make(std::move(message), {}, {}, nullptr); }

Error Error::WithCause(std::string message, Error cause) {
  return make(std::move(message), std::move(cause), {}, nullptr);
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::OfKind(std::string message, const Error& kind, Error cause) {
  return make(std::move(message), std::move(cause), {}, kind.node_.get());
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const {
  Error e;
  if (node_) e.node_ = node_->cause;
  return e;
}

bool Error::Is(const Error& sentinel) const {
  // An empty sentinel means no error, so it matches only an empty error.
  if (!sentinel.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get() || n->kind == sentinel.node_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::WithCause(std::string(prefix) + ": " + cause.message(), cause);
}

const Error& ErrNotExist() {
  static const Error e = Error::Sentinel("file does not exist");
  return e;
}
const Error& ErrExist() {
  static const Error e = Error::Sentinel("file already exists");
  return e;
}
const Error& ErrPermission() {
  static const Error e = Error::Sentinel("permission denied");
  return e;
}
const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

Error FromErrno(int code) {
  // Copied at once, since strerror may reuse its buffer.
  std::string text = std::strerror(code);
  const Error* kind = nullptr;
  switch (code) {
    case ENOENT:
      kind = &ErrNotExist();
      break;
    case EEXIST:
      kind = &ErrExist();
      break;
    case EACCES:
    case EPERM:
      kind = &ErrPermission();
      break;
    default:
      break;
  }
  Error e = Error::WithPayload(std::move(text), Errno{code});
  if (kind == nullptr) return e;
  // The payload stays on the inner node: for ENOENT the outer one carries the kind, and
  // As<Errno>() finds the code by following the cause.
  return Error::OfKind(e.message(), *kind, e);
}

}  // namespace orvel::base
