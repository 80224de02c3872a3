#pragma once
// The scan meter: the per-thread accountant of the statement the thread runs. Scan loops report
// rows examined (tick) and sinks report bytes materialised (charge_bytes); the meter enforces
// the row budget, the byte budget, the deadline, kills and the process-wide cap on concurrent
// heavy scans. Every failure is a ResourceLimit error.
//
// The state is thread-local so that deep scan loops need no handle. A statement runner arms it
// (arm) and the guard disarms it on every exit path; a statement nested inside an armed one is
// metered by the outer statement. Parallel folds fork the meter and each worker adopts it, so all
// workers charge one shared pair of counters.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/sync.h"
#include "kvoril_engine/error.h"

namespace kvoril_engine::scan_meter {

using Result = std::expected<void, EngineError>;

// Process-wide settings, copied in by the server's overload guard on each pass.
inline std::atomic<std::uint64_t> SCAN_SLOTS_MAX{0};  // 0: no cap
inline std::atomic<std::uint64_t> HEAVY_SCAN_ROWS{10000};
inline std::atomic<std::uint64_t> SCAN_SLOTS_HELD{0};
inline std::atomic<std::uint64_t> SCAN_ADMISSION_REFUSALS{0};

struct SharedCounters {
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> bytes{0};
};

// The query registry's handle on one running statement.
struct StatementObserver {
  std::shared_ptr<std::atomic<bool>> killed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> progress =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Set once, before `killed`, when the kill carries a reason.
  std::shared_ptr<base::Mutex<std::optional<std::string>>> reason =
      std::make_shared<base::Mutex<std::optional<std::string>>>("kill reason");
};

// The limits of a statement handed to the workers of a parallel fold.
struct ParallelMeter {
  std::optional<std::uint64_t> deadline_ns;  // monotonic
  std::shared_ptr<SharedCounters> shared;
  std::uint64_t row_budget = 0;
  std::uint64_t byte_budget = 0;
  std::optional<StatementObserver> observer;
  bool retain_free = false;
};

class [[nodiscard]] Armed {
 public:
  explicit Armed(bool owner) : owner_(owner) {}
  Armed(Armed&& o) noexcept : owner_(std::exchange(o.owner_, false)) {}
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  Armed& operator=(Armed&&) = delete;
  ~Armed();
  bool owns() const { return owner_; }

 private:
  bool owner_;
};

class [[nodiscard]] WorkerArmed {
 public:
  WorkerArmed() = default;
  WorkerArmed(const WorkerArmed&) = delete;
  WorkerArmed& operator=(const WorkerArmed&) = delete;
  ~WorkerArmed();
};

class [[nodiscard]] Observed {
 public:
  explicit Observed(std::optional<StatementObserver> previous) : previous_(std::move(previous)) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;
  ~Observed();

 private:
  std::optional<StatementObserver> previous_;
};

// Limits of 0 mean none. A timeout too large for the clock saturates at the latest instant.
Armed arm(std::uint64_t row_budget, std::uint64_t byte_budget, std::uint64_t timeout_secs);
Armed arm_ms(std::uint64_t row_budget, std::uint64_t byte_budget, std::uint64_t timeout_ms);
Result tick(std::uint64_t rows);
// Whether the calling thread runs a statement whose deadline has passed.
bool deadline_passed();
Result charge_bytes(std::uint64_t bytes);
Result take_scan_slot();
ParallelMeter fork();
WorkerArmed adopt(const ParallelMeter& meter);
Observed observe(StatementObserver observer);

// A parallel fold copies the shared totals back into the caller after joining its workers.
void set_totals(std::uint64_t examined, std::uint64_t materialized);

// The folding mark: while set the row budget does not apply (the scan retains no rows).
bool retain_free();
void set_retain_free(bool yes);

// Read-outs for tests and statistics.
std::uint64_t examined();
std::uint64_t materialized();
bool holds_scan_slot();

}  // namespace kvoril_engine::scan_meter
