#pragma once
// The query, slow-query, error and login logs. AuditSettings is built from the observability
// settings; each log writes to its own file, to the shared `observability.log_file`, or to
// standard error. Records are text lines ("<timestamp> [query] 3ms user=ann db=default via=rest
// SELECT ?") or compact JSON objects with sorted members and a "ts" member.
//
// Log files hold SQL and user names: they are created 0600, opened for appending without
// following a symbolic link, and refused when they are not regular files. Logging never fails a
// statement or a login: write errors are dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kvoril_server/session/statement_audit.h"

namespace kvoril_config {
struct ObservabilityConfig;
}  // namespace kvoril_config

namespace kvoril_server::audit {

// Whole lines to one descriptor, written by a thread of the writer's own. A statement's line is
// on the path of its answer, and one write(2) per line costs more than building it: callers only
// append under the lock, and the thread takes what the next kGather brings in one write. A line
// is on its way within kGather of being handed over; flush() and the destructor write everything
// handed before them, and at exit every live writer is flushed. Once kMaxPending bytes are on
// their way to a stalled descriptor, callers wait for it.
class LineWriter {
 public:
  static constexpr std::size_t kMaxPending = 1 << 20;
  // Enough for hundreds of lines, small enough to stay in cache: written at once when reached.
  static constexpr std::size_t kBatchBytes = 64 << 10;
  static constexpr std::chrono::microseconds kGather{1000};
  // Writes one batch of whole lines; errors are the callee's to drop.
  using Out = std::function<void(std::string_view)>;

  explicit LineWriter(int fd);
  explicit LineWriter(Out out);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  void write(std::string_view whole);
  // Returns once every line handed over before the call has been written.
  void flush();

 private:
  void run();

  Out out_;
  std::mutex mu_;
  std::condition_variable wake_;     // the thread: lines arrived, a flush, or the stop
  std::condition_variable drained_;  // callers: a batch was written
  std::string pending_;
  std::size_t in_flight_ = 0;  // bytes of the batch being written
  std::uint64_t handed_ = 0;   // bytes handed over so far
  std::uint64_t written_ = 0;  // of those, bytes written
  int flushes_waiting_ = 0;
  bool is_stopping_ = false;
  std::thread thread_;
};

// One open log file; writers of one sink never interleave their lines.
class LogSink {
 public:
  explicit LogSink(int fd) : fd_(fd), out_(fd) {}
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink();

  // The time stamp, one blank and the record with its control characters escaped. No sink:
  // standard error.
  static void write_line(const std::shared_ptr<LogSink>& sink, std::string_view record);
  // A finished line and a line feed, written whole.
  static void write_stamped(const std::shared_ptr<LogSink>& sink, std::string_view line);
  // Every line handed to the sink (standard error's writer for no sink) is written on return.
  static void flush(const std::shared_ptr<LogSink>& sink);

 private:
  int fd_;
  LineWriter out_;
};

// Path to sink (null when opening the path failed) for one build of the settings.
using SinkCache = std::map<std::string, std::shared_ptr<LogSink>, std::less<>>;

// The log's own path, else `log_file`; neither: null (standard error). An unopenable path is
// reported once per cache on standard error.
std::shared_ptr<LogSink> resolve_sink(SinkCache& cache, std::string_view log_file,
                                      std::string_view own_path);

// Tab, line feed and carriage return as \t, \n, \r; every other character of U+0000 to U+001F
// and U+007F to U+009F as \u{hex}.
std::string escape_control(std::string_view text);

class AuditSettings final : public StatementAudit {
 public:
  static std::shared_ptr<AuditSettings> from(const kvoril_config::ObservabilityConfig& config);

  std::uint64_t slow_query_ms() const override { return slow_query_ms_; }
  void record(std::string_view sql, std::uint64_t elapsed_ms, std::optional<std::string_view> error,
              std::string_view user, std::string_view database,
              std::string_view via) const override;
  void log_login(std::string_view user, std::optional<std::string_view> role,
                 bool success) const override;
  void log_auth_ddl(std::string_view actor, std::string_view summary, bool ok) const override;
  void flush() const override;

  bool is_json() const { return json_; }
  bool error_log_enabled() const { return error_log_enabled_; }
  const std::shared_ptr<LogSink>& query_sink() const { return query_sink_; }
  const std::shared_ptr<LogSink>& slow_sink() const { return slow_sink_; }
  const std::shared_ptr<LogSink>& error_sink() const { return error_sink_; }
  const std::shared_ptr<LogSink>& login_sink() const { return login_sink_; }

 private:
  std::uint64_t slow_query_ms_ = 0;
  std::shared_ptr<LogSink> query_sink_, slow_sink_, error_sink_, login_sink_;
  bool query_log_enabled_ = false;
  bool query_log_masked_ = true;
  bool login_log_enabled_ = false;
  bool error_log_enabled_ = true;
  // The server's own threads' statements are not client queries: they reach the query log
  // only at the debug level.
  bool logs_internal_queries_ = false;
  bool json_ = false;
};

}  // namespace kvoril_server::audit
