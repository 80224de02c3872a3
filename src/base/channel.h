#pragma once
// Bounded multi-producer multi-consumer channels.
//
// channel<T>(capacity) gives a Sender and a Receiver; both are copyable handles onto one queue.
// Capacity 0 is a rendezvous: send() returns only once a receiver has taken the value.
// When every Sender is gone, receivers drain what is queued and then see Disconnected; when every
// Receiver is gone, send() fails and gives the value back.
//
// channel<T>(capacity, resume_len) with resume_len below capacity - 1 wakes senders blocked on a
// full queue only once receivers have drained it to resume_len items, so that a fast producer
// and a slow consumer trade one wake-up per burst instead of one per item.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace base {

enum class RecvError { kEmpty, kTimeout, kDisconnected };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity)
      : capacity_(capacity), resume_len_(capacity == 0 ? 0 : capacity - 1) {}
  // resume_len < capacity.
  Channel(std::size_t capacity, std::size_t resume_len)
      : capacity_(capacity), resume_len_(std::min(resume_len, capacity == 0 ? 0 : capacity - 1)) {}

  // Returns the value back when no receiver is left.
  std::expected<void, T> send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) {
      // Rendezvous: queue it, then wait until a receiver has taken this very item.
      if (receivers_ == 0) return std::unexpected(std::move(value));
      std::uint64_t ticket = ++pushed_;
      queue_.push_back(std::move(value));
      not_empty_.notify_one();
      taken_.wait(lock, [&] { return popped_ >= ticket || receivers_ == 0; });
      if (popped_ < ticket) {
        // Nobody took it: pull it back out (it is the last one we pushed not yet taken).
        T back = std::move(queue_.back());
        queue_.pop_back();
        --pushed_;
        return std::unexpected(std::move(back));
      }
      return {};
    }
    if (queue_.size() >= capacity_ && receivers_ != 0) {
      ++waiting_senders_;
      not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receivers_ == 0; });
      --waiting_senders_;
    }
    if (receivers_ == 0) return std::unexpected(std::move(value));
    queue_.push_back(std::move(value));
    ++pushed_;
    if (waiting_receivers_ != 0) not_empty_.notify_one();
    return {};
  }

  // Sends the values in order, as many under one lock as there is room for, blocking on a full
  // queue as send() does; waiting receivers are woken once per stretch of values instead of once
  // per value. Moves out of each value sent; returns how many were sent, fewer than given only
  // when no receiver is left.
  std::size_t send_many(std::span<T> values) {
    if (capacity_ == 0) {
      std::size_t sent = 0;
      for (; sent < values.size(); ++sent) {
        if (auto r = send(std::move(values[sent])); !r) {
          values[sent] = std::move(r.error());
          break;
        }
      }
      return sent;
    }
    std::unique_lock lock(mu_);
    std::size_t sent = 0;
    while (sent < values.size() && receivers_ != 0) {
      if (queue_.size() >= capacity_) {
        // The receivers must hear of what is queued before this sender sleeps on them.
        if (waiting_receivers_ != 0) not_empty_.notify_all();
        ++waiting_senders_;
        not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receivers_ == 0; });
        --waiting_senders_;
        continue;
      }
      const std::size_t n = std::min(values.size() - sent, capacity_ - queue_.size());
      for (std::size_t i = 0; i < n; ++i) queue_.push_back(std::move(values[sent + i]));
      sent += n;
      pushed_ += n;
    }
    if (waiting_receivers_ != 0) not_empty_.notify_all();
    return sent;
  }

  // Non-blocking send: fails with the value when full (or, for a rendezvous, always unless a
  // receiver is already waiting) or disconnected.
  std::expected<void, T> try_send(T value) {
    std::unique_lock lock(mu_);
    if (receivers_ == 0) return std::unexpected(std::move(value));
    if (capacity_ == 0) {
      if (waiting_receivers_ <= queue_.size()) return std::unexpected(std::move(value));
    } else if (queue_.size() >= capacity_) {
      return std::unexpected(std::move(value));
    }
    queue_.push_back(std::move(value));
    ++pushed_;
    if (waiting_receivers_ != 0) not_empty_.notify_one();
    return {};
  }

  std::expected<T, RecvError> recv() {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    --waiting_receivers_;
    return pop_locked();
  }

  // Waits like recv(), then appends up to max_items (at least one) queued values to out under
  // one lock.
  std::expected<void, RecvError> recv_many(std::vector<T>& out, std::size_t max_items) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    --waiting_receivers_;
    if (queue_.empty()) return std::unexpected(RecvError::kDisconnected);
    const std::size_t n = std::min(std::max<std::size_t>(max_items, 1), queue_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    popped_ += n;
    after_pop();
    return {};
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(mu_);
    return pop_locked();
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    bool ready =
        not_empty_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
    --waiting_receivers_;
    if (!ready) return std::unexpected(RecvError::kTimeout);
    return pop_locked();
  }

  std::size_t len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  // Whether every sender is gone: what is queued now is all that will ever come.
  bool is_disconnected() const {
    std::lock_guard lock(mu_);
    return senders_ == 0;
  }
  // Whether every receiver is gone: nothing sent from now on will be taken.
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return receivers_ == 0;
  }
  std::size_t capacity() const { return capacity_; }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) not_empty_.notify_all();
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    if (--receivers_ == 0) {
      not_full_.notify_all();
      taken_.notify_all();
    }
  }

 private:
  std::expected<T, RecvError> pop_locked() {
    if (queue_.empty()) {
      return std::unexpected(senders_ == 0 ? RecvError::kDisconnected : RecvError::kEmpty);
    }
    T value = std::move(queue_.front());
    queue_.pop_front();
    ++popped_;
    after_pop();
    return value;
  }

  void after_pop() {
    if (capacity_ == 0) {
      taken_.notify_all();
    } else if (waiting_senders_ != 0 && queue_.size() <= resume_len_) {
      // Below the default resume length every blocked sender has room; at it, one has.
      if (resume_len_ + 1 == capacity_) {
        not_full_.notify_one();
      } else {
        not_full_.notify_all();
      }
    }
  }

  const std::size_t capacity_;
  const std::size_t resume_len_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_;
  std::deque<T> queue_;
  std::size_t senders_ = 0, receivers_ = 0, waiting_receivers_ = 0, waiting_senders_ = 0;
  std::uint64_t pushed_ = 0, popped_ = 0;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  Sender(const Sender& o) : ch_(o.ch_) {
    if (ch_) ch_->add_sender();
  }
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() {
    if (ch_) ch_->drop_sender();
  }

  std::expected<void, T> send(T value) const { return ch_->send(std::move(value)); }
  std::expected<void, T> try_send(T value) const { return ch_->try_send(std::move(value)); }
  std::size_t send_many(std::span<T> values) const { return ch_->send_many(values); }
  std::size_t len() const { return ch_->len(); }
  bool is_closed() const { return ch_->is_closed(); }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) { ch_->add_receiver(); }
  Receiver(const Receiver& o) : ch_(o.ch_) {
    if (ch_) ch_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Receiver() {
    if (ch_) ch_->drop_receiver();
  }

  std::expected<T, RecvError> recv() const { return ch_->recv(); }
  std::expected<T, RecvError> try_recv() const { return ch_->try_recv(); }
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> d) const {
    return ch_->recv_timeout(d);
  }
  std::expected<void, RecvError> recv_many(std::vector<T>& out, std::size_t max_items) const {
    return ch_->recv_many(out, max_items);
  }
  std::size_t len() const { return ch_->len(); }
  bool is_disconnected() const { return ch_->is_disconnected(); }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto ch = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

// Blocked senders resume once the queue has drained to resume_len items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, std::size_t resume_len) {
  auto ch = std::make_shared<Channel<T>>(capacity, resume_len);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace base
