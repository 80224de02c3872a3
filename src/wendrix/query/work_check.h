#pragma once
// A check a caller may put on its thread for the long parts of a search that hand the caller
// nothing while they run: the automaton walk of a term dictionary, the building of each clause's
// scorer, and the documents a pruning loop scores without passing them on. The check stops the
// work by throwing; the loops keep their state in owning values, so the throw leaves nothing
// behind. Without a check the steps cost one thread-local read.

#include <cstdint>
#include <functional>

namespace wendrix::query {

inline constexpr std::uint32_t kWorkCheckEvery = 1024;

using WorkCheck = std::function<void()>;

namespace detail {
inline thread_local const WorkCheck* t_work_check = nullptr;
inline thread_local std::uint32_t t_work_steps = 0;
}  // namespace detail

// Puts the check (none for nullptr) on this thread while it lives; the check must outlive it.
class WorkCheckScope {
 public:
  explicit WorkCheckScope(const WorkCheck* check)
      : previous_(detail::t_work_check), previous_steps_(detail::t_work_steps) {
    detail::t_work_check = check;
    detail::t_work_steps = 0;
  }
  ~WorkCheckScope() {
    detail::t_work_check = previous_;
    detail::t_work_steps = previous_steps_;
  }
  WorkCheckScope(const WorkCheckScope&) = delete;
  WorkCheckScope& operator=(const WorkCheckScope&) = delete;

 private:
  const WorkCheck* previous_;
  std::uint32_t previous_steps_;
};

// One small step of work: the check runs at every kWorkCheckEvery-th.
inline void work_step() {
  if (detail::t_work_check == nullptr) return;
  if (++detail::t_work_steps < kWorkCheckEvery) return;
  detail::t_work_steps = 0;
  (*detail::t_work_check)();
}

// Between two larger pieces of work: the check runs now.
inline void work_boundary() {
  if (detail::t_work_check != nullptr) (*detail::t_work_check)();
}

}  // namespace wendrix::query
