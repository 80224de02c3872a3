#pragma once
// Named locks that can be poisoned.
//
// A guard destroyed while an exception (a ThreadStop) unwinds marks its lock poisoned: the data it
// protected may be half-changed. lock()/read()/write() of a poisoned lock throw
// ThreadStop("<name> poisoned"); try_lock()/try_read()/try_write() return a PoisonError instead,
// for the few callers that report poisoning as an error result.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/thread.h"

namespace base {

struct PoisonError {
  std::string lock_name;
  std::string to_string() const { return lock_name + " poisoned"; }
};

namespace detail {
class PoisonFlag {
 public:
  bool is_set() const { return poisoned_.load(std::memory_order_acquire); }
  void set() { poisoned_.store(true, std::memory_order_release); }
  void clear() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> poisoned_{false};
};
}  // namespace detail

template <class T>
class Mutex;
class Condvar;

template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) poison_->set();
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class Mutex<T>;
  friend class Condvar;
  MutexGuard(std::unique_lock<std::mutex> lock, T* value, detail::PoisonFlag* poison)
      : lock_(std::move(lock)), value_(value), poison_(poison),
        exceptions_at_entry_(std::uncaught_exceptions()) {}

  std::unique_lock<std::mutex> lock_;
  T* value_;
  detail::PoisonFlag* poison_;
  int exceptions_at_entry_;
};

template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  MutexGuard<T> lock() {
    auto guard = try_lock();
    if (!guard) stop_thread(guard.error().to_string());
    return std::move(*guard);
  }

  std::expected<MutexGuard<T>, PoisonError> try_lock() {
    std::unique_lock<std::mutex> lock(mu_);
    if (poison_.is_set()) return std::unexpected(PoisonError{name_});
    return MutexGuard<T>(std::move(lock), &value_, &poison_);
  }

  // The lock if it can be had by `deadline`, else nothing. Polled in short, growing sleeps, so
  // the plain mutex and every untimed lock() keep their cost. Poisoned: stops the thread as
  // lock() does.
  template <class Clock, class Duration>
  std::optional<MutexGuard<T>> lock_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    std::chrono::microseconds pause(50);
    while (!lock.owns_lock()) {
      const auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::min<typename Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
      (void)lock.try_lock();
    }
    if (poison_.is_set()) stop_thread(PoisonError{name_}.to_string());
    return MutexGuard<T>(std::move(lock), &value_, &poison_);
  }

  bool is_poisoned() const { return poison_.is_set(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mu_;
  detail::PoisonFlag poison_;
  T value_;
};

// Waits on a MutexGuard's lock. Spurious wake-ups are possible: wait in a loop or with a predicate.
class Condvar {
 public:
  template <class T>
  void wait(MutexGuard<T>& guard) {
    cv_.wait(guard.lock_);
  }
  template <class T, class Pred>
  void wait(MutexGuard<T>& guard, Pred pred) {
    cv_.wait(guard.lock_, [&] { return pred(*guard); });
  }
  // Returns false on time-out with the predicate still false.
  template <class T, class Rep, class Period, class Pred>
  bool wait_for(MutexGuard<T>& guard, std::chrono::duration<Rep, Period> timeout, Pred pred) {
    return cv_.wait_for(guard.lock_, timeout, [&] { return pred(*guard); });
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// The reader-writer mutex under every RwLock. Readers first (the default) lets a reader in while
// a writer waits; writers first makes new readers wait behind a waiting writer, so a steady
// stream of readers cannot starve it. Under writers first a thread must not take the read side
// twice.
enum class RwPreference : std::uint8_t { ReadersFirst, WritersFirst };

class SharedMutex {
 public:
  explicit SharedMutex(RwPreference preference = RwPreference::ReadersFirst);
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

inline constexpr struct WritersFirstTag {
} kWritersFirst;

template <class T>
class RwLock;

template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&&) noexcept = default;
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  friend class RwLock<T>;
  ReadGuard(std::shared_lock<SharedMutex> lock, const T* value)
      : lock_(std::move(lock)), value_(value) {}
  std::shared_lock<SharedMutex> lock_;
  const T* value_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&&) noexcept = default;
  ~WriteGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) poison_->set();
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class RwLock<T>;
  WriteGuard(std::unique_lock<SharedMutex> lock, T* value, detail::PoisonFlag* poison)
      : lock_(std::move(lock)), value_(value), poison_(poison),
        exceptions_at_entry_(std::uncaught_exceptions()) {}
  std::unique_lock<SharedMutex> lock_;
  T* value_;
  detail::PoisonFlag* poison_;
  int exceptions_at_entry_;
};

template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  template <class... Args>
  RwLock(WritersFirstTag, std::string name, Args&&... args)
      : name_(std::move(name)),
        mu_(RwPreference::WritersFirst),
        value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard<T> read() {
    auto guard = try_read();
    if (!guard) stop_thread(guard.error().to_string());
    return std::move(*guard);
  }
  WriteGuard<T> write() {
    auto guard = try_write();
    if (!guard) stop_thread(guard.error().to_string());
    return std::move(*guard);
  }
  std::expected<ReadGuard<T>, PoisonError> try_read() {
    std::shared_lock<SharedMutex> lock(mu_);
    if (poison_.is_set()) return std::unexpected(PoisonError{name_});
    return ReadGuard<T>(std::move(lock), &value_);
  }
  // The read side only if it is free now: none while a writer holds it (or, writers first,
  // waits for it).
  std::expected<std::optional<ReadGuard<T>>, PoisonError> read_now() {
    std::shared_lock<SharedMutex> lock(mu_, std::try_to_lock);
    if (poison_.is_set()) return std::unexpected(PoisonError{name_});
    if (!lock.owns_lock()) return std::optional<ReadGuard<T>>();
    return std::optional<ReadGuard<T>>(ReadGuard<T>(std::move(lock), &value_));
  }
  // The write side only if it is free now.
  std::expected<std::optional<WriteGuard<T>>, PoisonError> write_now() {
    std::unique_lock<SharedMutex> lock(mu_, std::try_to_lock);
    if (poison_.is_set()) return std::unexpected(PoisonError{name_});
    if (!lock.owns_lock()) return std::optional<WriteGuard<T>>();
    return std::optional<WriteGuard<T>>(WriteGuard<T>(std::move(lock), &value_, &poison_));
  }
  std::expected<WriteGuard<T>, PoisonError> try_write() {
    std::unique_lock<SharedMutex> lock(mu_);
    if (poison_.is_set()) return std::unexpected(PoisonError{name_});
    return WriteGuard<T>(std::move(lock), &value_, &poison_);
  }

  bool is_poisoned() const { return poison_.is_set(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  SharedMutex mu_;
  detail::PoisonFlag poison_;
  T value_;
};

}  // namespace base
