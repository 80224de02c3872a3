#pragma once
// What every change-stream operation shares: the name of a stream's log table, the streams of a
// table, the duration syntax of stream and job options, the lost-event counter and the figures
// the stream tailer reports for SHOW STREAMS. The owner of an internal table is
// Database::stream_log_owner (stream_names.cc), which the data-plane runner asks.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"

namespace kvoril_engine::exec {
class Database;
}  // namespace kvoril_engine::exec

namespace kvoril_engine::stream {

using exec::Database;

inline constexpr std::string_view kLogPrefix = "_stream_";

// Events whose append failed, process-wide; read without a lock by the metrics collection.
inline std::atomic<std::uint64_t> STREAM_EVENTS_LOST{0};

// "_stream_" + the bare stream name, in the stream's own database.
std::string stream_log_table(std::string_view stream);

// The stored name of the existing stream whose log `table` is; none for any other table.
std::optional<std::string> stream_of_log(const Database& db, std::string_view table);

// Counts an event whose append failed and logs it.
void count_lost_event(std::string_view stream, std::string_view log, std::string_view error);

// Stored names of the streams whose table is `table` bytewise, ascending.
std::vector<std::string> streams_on(const Database& db, std::string_view table);

struct StreamName {
  std::string stored;
  std::string database;
  std::string bare;
  friend bool operator==(const StreamName&, const StreamName&) = default;
};
// Every stream, ascending by stored name.
std::vector<StreamName> stream_names(const Database& db);

// A duration option: a bare signed integer of milliseconds, or a signed integer followed by one
// of ms, s, m, h, d, w (blanks allowed around the whole and before the unit). `option` names the
// option in the error text.
std::expected<std::int64_t, EngineError> stream_duration_ms(std::string_view option,
                                                            std::string_view text);

// The stream tailer's figures of one stream, by stored stream name.
class StreamStats {
 public:
  virtual ~StreamStats() = default;
  virtual std::string fmt() const = 0;
  struct Figures {
    std::uint64_t consumers = 0;
    std::uint64_t lag = 0;
  };
  virtual Figures stats(std::string_view stream) const = 0;
};

// Installs the figures SHOW STREAMS reports; the first installation holds, later ones are
// refused (false). The database's stream layer keeps the slot.
bool install_stream_stats(Database& db, std::shared_ptr<const StreamStats> stats);
// The installed figures; none until installed.
std::shared_ptr<const StreamStats> stream_stats(const Database& db);

}  // namespace kvoril_engine::stream
