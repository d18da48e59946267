#pragma once

#include <utility>

namespace tavrix::base {

// Runs a callable when the scope ends, unless dismissed. For cleanup on early-return paths.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) fn_();
  }
  void dismiss() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

}  // namespace tavrix::base
