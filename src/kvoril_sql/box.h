#pragma once
// Box<T>: one owned child on the heap with value semantics. Copying a Box copies the child, so
// trees built from boxes share nothing. T may be incomplete where the Box is declared.

#include <memory>
#include <utility>

namespace kvoril_sql {

template <class T>
class Box {
 public:
  // An empty box; only AggArg::Star and moved-from boxes are empty.
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    // Copy first: `o` may be a descendant of the child being replaced.
    std::unique_ptr<T> copy = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    p_ = std::move(copy);
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    // Take first for the same reason.
    std::unique_ptr<T> taken = std::move(o.p_);
    p_ = std::move(taken);
    return *this;
  }
  Box& operator=(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  // Empties the box, handing over the child.
  std::unique_ptr<T> take() { return std::move(p_); }
  const T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace kvoril_sql
