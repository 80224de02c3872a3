#pragma once
// The search library's logging facade: each record has a level, a target naming the module
// ("wendrix::core::executor") and a message. Records go nowhere until a sink is installed; the
// embedding server installs one, tests install a CaptureSink.
//
// Build costly messages only when enabled(level) says someone listens.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix_common::log {

enum class Level : std::uint8_t { kError, kWarn, kInfo, kDebug, kTrace };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string target;
  std::string message;

  bool operator==(const Record&) const = default;
};

using Sink = std::function<void(const Record&)>;

// Installs the sink for records up to max_level (kError the most severe); an empty sink removes
// it. Returns the sink it replaces.
Sink set_sink(Sink sink, Level max_level = Level::kTrace);

bool enabled(Level level);
void log(Level level, std::string_view target, std::string message);

inline void error(std::string_view target, std::string message) {
  log(Level::kError, target, std::move(message));
}
inline void warn(std::string_view target, std::string message) {
  log(Level::kWarn, target, std::move(message));
}
inline void info(std::string_view target, std::string message) {
  log(Level::kInfo, target, std::move(message));
}
inline void debug(std::string_view target, std::string message) {
  log(Level::kDebug, target, std::move(message));
}
inline void trace(std::string_view target, std::string message) {
  log(Level::kTrace, target, std::move(message));
}

// Collects every record while it lives; puts the previous sink back when destroyed.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // The records of one target, in order.
  std::vector<Record> records_for(std::string_view target) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  Sink previous_;
};

}  // namespace wendrix_common::log
