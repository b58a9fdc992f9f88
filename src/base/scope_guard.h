#pragma once

// Undoes something on every way out of a scope: `auto restore =
// base::OnScopeExit([&] { width = 0; });`.

#include <type_traits>
#include <utility>

namespace base {

// Runs its function once when it goes, unless dismissed. Neither copied nor
// moved: it belongs to the scope that made it.
template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F undo) noexcept(std::is_nothrow_move_constructible_v<F>)
      : undo_(std::move(undo)) {}
  ~ScopeGuard() {
    if (armed_) undo_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard(ScopeGuard&&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;

  // The scope ends well and keeps what it did.
  void Dismiss() noexcept { armed_ = false; }

 private:
  F undo_;
  bool armed_ = true;
};

// A guard running `undo` at the end of the caller's scope. C++17's
// guaranteed copy elision returns it although it cannot move.
template <typename F>
ScopeGuard<std::decay_t<F>> OnScopeExit(F&& undo) {
  return ScopeGuard<std::decay_t<F>>(std::forward<F>(undo));
}

}  // namespace base
