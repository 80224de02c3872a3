/*
 * Keeps one process-wide sink with a level threshold and hands log records to it. Logging reads
 * the threshold without a lock, then calls the sink under a shared lock, so threads can log at
 * once; replacing the sink takes the lock exclusively.
 */
#include "wendrix_common/log.h"

#include <atomic>
#include <memory>
#include <shared_mutex>

namespace wendrix_common::log {
namespace {

struct Installed {
  std::shared_mutex mu;
  Sink sink;
  // -1: no sink; otherwise the largest level that is passed on.
  std::atomic<int> max_level{-1};
};

Installed& installed() {
  // Never deleted, so logging from destructors at process exit still finds a live mutex and sink.
  static auto* state = new Installed();
  return *state;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "TRACE";
}

Sink set_sink(Sink sink, Level max_level) {
  Installed& state = installed();
  // Waits for running sink calls, so no log() call still uses the old sink once this returns. A
  // sink must not call set_sink itself.
  std::unique_lock lock(state.mu);
  Sink previous = std::move(state.sink);
  state.sink = std::move(sink);
  state.max_level.store(state.sink ? static_cast<int>(max_level) : -1, std::memory_order_release);
  return previous;
}

bool enabled(Level level) {
  return static_cast<int>(level) <= installed().max_level.load(std::memory_order_acquire);
}

void log(Level level, std::string_view target, std::string message) {
  if (!enabled(level)) return;
  Installed& state = installed();
  std::shared_lock lock(state.mu);
  // The sink may have been removed between the level check and the lock.
  if (!state.sink) return;
  state.sink(Record{level, std::string(target), std::move(message)});
}

CaptureSink::CaptureSink() {
  previous_ = set_sink([this](const Record& record) {
    // Several threads can be in here under the shared lock, so records_ needs its own mutex.
    std::lock_guard lock(mu_);
    records_.push_back(record);
  });
}

CaptureSink::~CaptureSink() { set_sink(std::move(previous_)); }

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> CaptureSink::records_for(std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const Record& r : records_) {
    if (r.target == target) out.push_back(r);
  }
  return out;
}

}  // namespace wendrix_common::log
