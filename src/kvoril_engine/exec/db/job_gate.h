#pragma once
// The background jobs a database has handed out (flush, compaction, sweep) and not yet seen
// finished. A job is built with the database lock released, writing its files by path into the
// engine's directory; before RESTORE replaces that directory it stops every job not yet begun and
// waits for those being built, so that none writes into the restored copy, and marks them all
// as belonging to the replaced directory, so that finishing them touches no file.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kvoril_engine::exec {

class JobGate;

class JobTicket {
 public:
  explicit JobTicket(std::shared_ptr<JobGate> gate) : gate_(std::move(gate)) {}
  // False when the job was stopped and must not be built.
  bool begin();
  void end();
  // Whether the directory the job was taken from was replaced meanwhile.
  bool replaced() const;

 private:
  friend class JobGate;
  enum class State { kTaken, kBuilding, kBuilt, kStopped };
  std::shared_ptr<JobGate> gate_;
  State state_ = State::kTaken;
  bool replaced_ = false;
};

class JobGate : public std::enable_shared_from_this<JobGate> {
 public:
  std::shared_ptr<JobTicket> issue() {
    auto ticket = std::make_shared<JobTicket>(shared_from_this());
    std::lock_guard hold(mu_);
    std::erase_if(out_, [](const std::weak_ptr<JobTicket>& t) { return t.expired(); });
    out_.push_back(ticket);
    return ticket;
  }
  // Stops every job not yet begun, waits until none is being built, and marks all of them
  // replaced. Callable with the database lock held: a build never needs it.
  void stop_all() {
    std::unique_lock hold(mu_);
    std::vector<std::shared_ptr<JobTicket>> live;
    for (const auto& weak : out_) {
      if (auto t = weak.lock()) live.push_back(std::move(t));
    }
    out_.clear();
    for (const auto& t : live) {
      t->replaced_ = true;
      if (t->state_ == JobTicket::State::kTaken) t->state_ = JobTicket::State::kStopped;
    }
    cv_.wait(hold, [&] {
      for (const auto& t : live) {
        if (t->state_ == JobTicket::State::kBuilding) return false;
      }
      return true;
    });
  }

 private:
  friend class JobTicket;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<JobTicket>> out_;
};

inline bool JobTicket::begin() {
  std::lock_guard hold(gate_->mu_);
  if (state_ == State::kStopped) return false;
  state_ = State::kBuilding;
  return true;
}

inline void JobTicket::end() {
  {
    std::lock_guard hold(gate_->mu_);
    state_ = State::kBuilt;
  }
  gate_->cv_.notify_all();
}

inline bool JobTicket::replaced() const {
  std::lock_guard hold(gate_->mu_);
  return replaced_;
}

}  // namespace kvoril_engine::exec
