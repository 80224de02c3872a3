#pragma once
// An owning pointer that copies what it points to, for recursive value types (a tree node that
// holds a child of its own type) that should copy like values.

#include <memory>
#include <utility>

namespace base {

template <class T>
class DeepBox {
 public:
  explicit DeepBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  DeepBox(const DeepBox& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  DeepBox(DeepBox&&) noexcept = default;
  DeepBox& operator=(const DeepBox& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  DeepBox& operator=(DeepBox&&) noexcept = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace base
