// Runs a function when the scope ends, however it ends.
#pragma once

#include <utility>

namespace orvel::base {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace orvel::base
